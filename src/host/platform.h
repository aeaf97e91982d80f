// Platform helpers of the host program: the whole-file reader by UTF-8 path that asset
// resolution uses, and the process and stack helpers that hosts with small or fixed thread
// stacks need. On this desktop platform the stack helpers are inert: they keep one interface for
// every caller and never report a low stack. All of them may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace vantle {

// The file's bytes, or an empty vector and an error text ("invalid UTF-8 file path: ", "open
// failed: ", "ftell failed: " or "short read: " followed by the path). The error text is left
// untouched on success; an empty file gives an empty vector and no error. Never throws for a bad
// path or an unreadable file.
std::vector<u8> read_file(const std::string& path, std::string* error = nullptr);

// Options of mobile_prepare_process; nothing in it is read on this platform.
struct MobileProcessOptions {};

// Calls entry(argc, argv) on the current thread and returns its result; the stack size is not
// applied here.
int mobile_run_with_stack(int (*entry)(int, char**), int argc, char** argv, u64 stack_bytes);
// Disarms both stack marks of the current thread, whatever the size.
void host_stack_guard_arm_current(u64 stack_bytes);
// Gives the calling thread its own alternate signal stack, so that a fault reported by a
// signal handler (a stack overflow included) still has a stack to run on.
void host_alternate_signal_stack_current();
// True when the current thread's low-water mark is armed and address lies below it.
bool mobile_stack_over_budget(const void* address);
// True when the current thread's critical mark is armed and address lies below it.
bool host_stack_critically_low(const void* address);
// No preparation is needed here: returns false and leaves the arguments as they are.
bool mobile_prepare_process(std::vector<std::string>& args, const MobileProcessOptions& options);

}  // namespace vantle
