// The self-heal layer's fatal stops: the message on standard error, the crash log beside the
// executable (not for the strict-static refusal), the report files for the abort, the recent
// trace, abort. The files are written here, on the guest thread, before the abort, so that the
// abort handler has nothing left to do.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/runtime_internal.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/executable_path.h"
#include "selfheal/report_internal.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

// A crash log that cannot be opened is skipped: the stop itself must not fail.
void append_crash_log(const std::string& message) {
    const std::string directory = exe_dir();
    if (directory.empty()) return;
    const std::string path = directory + (directory.back() == '/' ? "" : "/") + "crash.log";
    std::string text = message;
    const std::vector<SelfHealMiss> misses = sorted_misses();
    appendf(text, "session dispatch misses: %zu distinct PCs\n", misses.size());
    for (const SelfHealMiss& miss : misses) {
        appendf(text, "  pc=0x%08X (%s) count=%llu\n", miss.address, miss.thumb ? "thumb" : "arm",
                static_cast<unsigned long long>(miss.bridged));
    }
    text += "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* cursor = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, cursor, left);
        if (written <= 0) break;
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

[[noreturn]] void stop(const std::string& message, bool crash_log) {
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    if (crash_log) append_crash_log(message);
    self_heal_persist_for_abort();
    // The message is out already: what is left is the trace dump and the abort.
    runtime_fatal(96, "%s", "");
}

}  // namespace

void fatal_abort(const char* format, ...) {
    std::string message;
    std::va_list args;
    va_start(args, format);
    vappendf(message, format, args);
    va_end(args);
    stop(message, true);
}

void reject_strict_interpreter(u32 pc, const char* what) {
    std::string message;
    appendf(message,
            "runtime_arm: STRICT_STATIC %s interpreter execution for pc=0x%08X is forbidden; use verified AOT "
            "coverage.\n",
            what, pc);
    stop(message, false);
}

}  // namespace vantle
