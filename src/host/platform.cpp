// Whole-file reading and the inert stack helpers of this platform.
#include "host/platform.h"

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
