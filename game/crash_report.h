// A short record of a crash for the player's folder: one entry appended to "crash.log" and a
// fresh "crash.dmp" (text: signal, registers, memory map, stack, backtrace) beside the program.
#pragma once

#include <cstdint>

namespace qel {

// What the report says about one fault.
struct CrashFault {
    std::uint32_t code = 0;            // the signal number; 6 for an uncaught exception
    std::uintptr_t address = 0;        // the faulting instruction
    bool has_access = false;           // a memory access fault with its address
    bool write = false;
    std::uintptr_t accessed = 0;
    const void* context = nullptr;     // the signal's ucontext_t, or null
};

// Takes the program's path, directory, load base and the local-time offset now, installs the
// handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE on an alternate stack and a terminate
// handler for uncaught exceptions. `build_digest` must live as long as the process.
void install_crash_report(const char* build_digest);

// Gives the calling thread its own alternate signal stack (for threads other than the one
// that installed the report), so that a stack overflow there is reported too.
void crash_report_thread_stack();

// Writes the report of `fault` (null: code 0, no address); only the first call of a process
// writes. Uses only open, write, close, clock_gettime and its own formatting, apart from the
// backtrace, which comes last. Always 0: the crash's own handling goes on.
int write_crash_report(const CrashFault* fault);

}  // namespace qel
