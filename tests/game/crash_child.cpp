// Installs the crash report (with "handler") or not ("plain"), then fails in the way its
// second argument names.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "crash_report.h"
#include "main_start.h"

// Read through a volatile so the optimiser cannot see the address is bad and warn at compile time.
volatile std::uintptr_t g_unmapped_address = 0x10;

__attribute__((noinline)) int crash_read() {
    return *reinterpret_cast<volatile int*>(g_unmapped_address);
}

__attribute__((noinline)) void crash_write() {
    *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
}

// Endless unless the stack ends; the compiler cannot see that `limit` is never reached.
__attribute__((noinline)) int crash_recurse(int depth, int limit) {
    volatile char frame[256];
    frame[depth & 255] = static_cast<char>(depth);
    if (depth == limit) return 0;
    return crash_recurse(depth + 1, limit) + frame[(depth + 1) & 255];
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "handler") == 0) qel::install_crash_report(qel::kBuildIdentity);
    const char* how = argv[2];
    if (std::strcmp(how, "read") == 0) return crash_read();
    if (std::strcmp(how, "write") == 0) crash_write();
    if (std::strcmp(how, "recurse") == 0) return crash_recurse(0, -1);
    if (std::strcmp(how, "throw") == 0) throw std::runtime_error("nobody catches this");
    if (std::strcmp(how, "direct") == 0) {
        qel::write_crash_report(nullptr);
        qel::write_crash_report(nullptr);
    }
    return 0;
}
