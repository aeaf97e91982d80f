// Whole-file reading, the inert stack helpers and the alternate signal stacks of this platform.
#include "host/platform.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstdint>

#include "common/file_read.h"

namespace vantle {
namespace {

// Addresses on the current thread's stack; 0 means disarmed. Nothing on this platform arms them.
thread_local std::uintptr_t g_stack_guard_lo = 0;
thread_local std::uintptr_t g_stack_guard_crit_lo = 0;

}  // namespace

std::vector<u8> read_file(const std::string& path, std::string* error) {
    std::vector<u8> bytes;
    const char* failure = nullptr;
    switch (fileio::read_whole_file(path, bytes)) {
        case fileio::ReadResult::Ok: return bytes;
        case fileio::ReadResult::InvalidPath: failure = "invalid UTF-8 file path: "; break;
        case fileio::ReadResult::OpenFailed: failure = "open failed: "; break;
        case fileio::ReadResult::StatFailed: failure = "ftell failed: "; break;
        case fileio::ReadResult::ReadFailed: failure = "short read: "; break;
    }
    if (error != nullptr) *error = failure + path;
    return {};
}

int mobile_run_with_stack(int (*entry)(int, char**), int argc, char** argv, u64 /*stack_bytes*/) {
    return entry(argc, argv);
}

void host_stack_guard_arm_current(u64 /*stack_bytes*/) {
    g_stack_guard_lo = 0;
    g_stack_guard_crit_lo = 0;
}

void host_alternate_signal_stack_current() {
    constexpr std::size_t kBytes = 256 * 1024;
    void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kBytes;
    // The stack lives as long as the thread's process: threads that take one are few and long-lived.
    if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kBytes);
}

bool mobile_stack_over_budget(const void* address) {
    return g_stack_guard_lo != 0 && reinterpret_cast<std::uintptr_t>(address) < g_stack_guard_lo;
}

bool host_stack_critically_low(const void* address) {
    return g_stack_guard_crit_lo != 0 && reinterpret_cast<std::uintptr_t>(address) < g_stack_guard_crit_lo;
}

bool mobile_prepare_process(std::vector<std::string>& /*args*/, const MobileProcessOptions& /*options*/) {
    return false;
}

}  // namespace vantle
