// The crash report: everything the handler needs is taken at install, and the handler itself
// formats into fixed buffers and writes with open/write/close, so a crash in any state of the
// heap or the C library still leaves its record.
#include "crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "host/platform.h"

namespace qel {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kStackDumpBytes = 64 * 1024;
constexpr int kTerminateCode = 6;

// Taken at install; read only by the handler.
struct Installed {
    bool ready = false;
    char log_path[kPathBytes] = {};
    char dump_path[kPathBytes] = {};
    std::uintptr_t load_base = 0;
    long utc_offset = 0;
    const char* build = "";
    struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
    std::terminate_handler previous_terminate = nullptr;
};
Installed g_installed;

// 0: no report yet, 1: being written, 2: written.
std::atomic<int> g_state{0};

// Text built in a fixed buffer; what does not fit is cut.
class Line {
public:
    Line& text(const char* s) {
        while (*s != '\0' && size_ < sizeof buffer_) buffer_[size_++] = *s++;
        return *this;
    }
    Line& hex(unsigned long long value, int min_digits, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char out[16];
        int n = 0;
        do {
            out[n++] = digits[value & 15];
            value >>= 4;
        } while (value != 0 && n < 16);
        while (n < min_digits) out[n++] = '0';
        while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = out[--n];
        return *this;
    }
    Line& dec(unsigned long long value, int min_digits) {
        char out[20];
        int n = 0;
        do {
            out[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 20);
        while (n < min_digits) out[n++] = '0';
        while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = out[--n];
        return *this;
    }
    void write_to(int fd) {
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t n = ::write(fd, buffer_ + done, size_ - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        size_ = 0;
    }

private:
    char buffer_[512];
    std::size_t size_ = 0;
};

// The local date and time from seconds since the epoch (days to civil date without the C
// library, whose localtime may take locks).
void put_local_time(Line& line, long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.dec(static_cast<unsigned long long>(year), 4).text("-").dec(static_cast<unsigned long long>(month), 2);
    line.text("-").dec(static_cast<unsigned long long>(day), 2).text(" ");
    line.dec(static_cast<unsigned long long>(rest / 3600), 2).text(":");
    line.dec(static_cast<unsigned long long>(rest / 60 % 60), 2).text(":");
    line.dec(static_cast<unsigned long long>(rest % 60), 2);
}

void write_log_entry(const CrashFault* fault) {
    const int fd = ::open(g_installed.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint32_t code = fault != nullptr ? fault->code : 0;
    const std::uintptr_t address = fault != nullptr ? fault->address : 0;
    Line line;
    put_local_time(line, static_cast<long long>(now.tv_sec) + g_installed.utc_offset);
    line.text(" crash: exception 0x").hex(code, 8, true).text(" at 0x").hex(address, 1, false);
    line.text(" (exe+0x").hex(address - g_installed.load_base, 1, true).text(")");
    if (fault != nullptr && fault->has_access)
        line.text(", ").text(fault->write ? "writing" : "reading").text(" 0x").hex(fault->accessed, 1, true);
    line.text("\n  build ").text(g_installed.build).text("\n\n");
    line.write_to(fd);
    ::close(fd);
}

// Calls `each(start, end, readable)` for every line of the memory map; copies the text to
// `copy_fd` when it is not negative.
template <typename Each>
void walk_memory_map(int copy_fd, Each each) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    char row[256];
    std::size_t row_size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        if (copy_fd >= 0 && ::write(copy_fd, chunk, static_cast<std::size_t>(n)) < 0) copy_fd = -1;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (row_size < sizeof row - 1) row[row_size++] = chunk[i];
                continue;
            }
            row[row_size] = '\0';
            row_size = 0;
            std::uintptr_t start = 0, end = 0;
            const char* p = row;
            const auto hex_value = [&p](std::uintptr_t& out) {
                for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p)
                    out = out * 16 + static_cast<std::uintptr_t>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
            };
            hex_value(start);
            if (*p++ != '-') continue;
            hex_value(end);
            each(start, end, p[0] == ' ' && p[1] == 'r');
        }
    }
    ::close(fd);
}

void write_registers(int fd, const void* context) {
    Line line;
    line.text("registers:\n");
#if defined(__x86_64__)
    if (context != nullptr) {
        static constexpr const char* kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",
                                                 "r15", "rdi", "rsi", "rbp", "rbx", "rdx",    "rax",
                                                 "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno",
                                                 "oldmask", "cr2"};
        const auto* uc = static_cast<const ucontext_t*>(context);
        for (int i = 0; i < NGREG && i < static_cast<int>(sizeof kNames / sizeof kNames[0]); ++i) {
            line.text("  ").text(kNames[i]).text(" 0x").hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[i]), 16, false);
            line.text("\n");
            line.write_to(fd);
        }
        return;
    }
#endif
    line.text(context != nullptr ? "  not decoded on this architecture\n" : "  none (no signal context)\n");
    line.write_to(fd);
}

std::uintptr_t stack_pointer(const void* context) {
#if defined(__x86_64__)
    if (context != nullptr)
        return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#endif
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Stack words are read as they are, redzones of instrumented frames included.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
unsigned long long stack_word(std::uintptr_t address) {
    unsigned long long value = 0;
    const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(address);
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void write_stack(int fd, const void* context) {
    const std::uintptr_t sp = stack_pointer(context) & ~std::uintptr_t{7};
    std::uintptr_t end = 0;
    walk_memory_map(-1, [&](std::uintptr_t start, std::uintptr_t stop, bool readable) {
        if (readable && sp >= start && sp < stop) end = stop;
    });
    Line line;
    if (end == 0) {
        line.text("stack: 0x").hex(sp, 1, false).text(" lies outside every readable mapping\n");
        line.write_to(fd);
        return;
    }
    if (end - sp > kStackDumpBytes) end = sp + kStackDumpBytes;
    line.text("stack from 0x").hex(sp, 1, false).text(", ").dec(end - sp, 1).text(" bytes:\n");
    line.write_to(fd);
    for (std::uintptr_t at = sp; at < end; at += 32) {
        line.hex(at, 16, false).text(":");
        for (std::uintptr_t word = at; word < at + 32 && word < end; word += 8) {
            line.text(" ").hex(stack_word(word), 16, false);
        }
        line.text("\n");
        line.write_to(fd);
    }
}

void write_dump(const CrashFault* fault) {
    const int fd = ::open(g_installed.dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    Line line;
    line.text("crash dump (text)\nsignal ").dec(fault != nullptr ? fault->code : 0, 1);
    line.text(" at 0x").hex(fault != nullptr ? fault->address : 0, 1, false);
    if (fault != nullptr && fault->has_access)
        line.text(fault->write ? " writing 0x" : " reading 0x").hex(fault->accessed, 1, false);
    line.text("\nbuild ").text(g_installed.build).text("\n");
    line.write_to(fd);
    const void* context = fault != nullptr ? fault->context : nullptr;
    write_registers(fd, context);
    line.text("memory map:\n");
    line.write_to(fd);
    walk_memory_map(fd, [](std::uintptr_t, std::uintptr_t, bool) {});
    write_stack(fd, context);
    // The one step that is not surely safe in a broken process: it comes last.
    line.text("backtrace:\n");
    line.write_to(fd);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

// Restores the disposition that was there before and lets it act: a fault raised by an
// instruction happens again when the handler returns; a sent signal is raised once more.
void on_signal(int signal, siginfo_t* info, void* context) {
    CrashFault fault;
    fault.code = static_cast<std::uint32_t>(signal);
    fault.context = context;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    fault.address = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#endif
    if ((signal == SIGSEGV || signal == SIGBUS) && info->si_code > 0) {
        fault.has_access = true;
        fault.accessed = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
        fault.write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write access
#endif
    }
    write_crash_report(&fault);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        if (kSignals[i] == signal) ::sigaction(signal, &g_installed.previous[i], nullptr);
    if (info->si_code <= 0) ::raise(signal);
}

[[noreturn]] void on_terminate() {
    CrashFault fault;
    fault.code = kTerminateCode;
    fault.address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    write_crash_report(&fault);
    if (g_installed.previous_terminate != nullptr) g_installed.previous_terminate();
    std::abort();
}

int find_load_base(dl_phdr_info* info, std::size_t, void* out) {
    *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;  // the first object is the program
    return 1;
}

}  // namespace

void crash_report_thread_stack() { vantle::host_alternate_signal_stack_current(); }

void install_crash_report(const char* build_digest) {
    if (g_installed.ready) return;
    g_installed.build = build_digest != nullptr ? build_digest : "";
    char exe[kPathBytes];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof exe - 16) {
        std::size_t directory = static_cast<std::size_t>(n);
        while (directory > 0 && exe[directory - 1] != '/') --directory;
        std::memcpy(g_installed.log_path, exe, directory);
        std::memcpy(g_installed.dump_path, exe, directory);
        std::memcpy(g_installed.log_path + directory, "crash.log", 10);
        std::memcpy(g_installed.dump_path + directory, "crash.dmp", 10);
        g_installed.ready = true;
    }
    ::dl_iterate_phdr(find_load_base, &g_installed.load_base);
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local) != nullptr) g_installed.utc_offset = local.tm_gmtoff;
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a crash
    crash_report_thread_stack();
    struct sigaction action{};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &g_installed.previous[i]);
    g_installed.previous_terminate = std::set_terminate(on_terminate);
}

int write_crash_report(const CrashFault* fault) {
    int expected = 0;
    if (!g_state.compare_exchange_strong(expected, 1)) {
        // Another thread is writing the report: give it up to 2 s before this crash goes on
        // and ends the process.
        for (int i = 0; i < 200 && g_state.load() != 2; ++i) {
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return 0;
    }
    if (g_installed.ready) {
        write_log_entry(fault);
        write_dump(fault);
    }
    g_state.store(2);
    return 0;
}

}  // namespace qel
