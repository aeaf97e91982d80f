// The self-heal report files on disk: the proposal and the coverage JSON follow the miss table
// from set-up on and are rewritten at abort and at exit, always by an atomic replace, so that a
// crash at any moment leaves complete files. Also the exit summary on standard output.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/file_ops.h"
#include "runtime/runtime.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/report_internal.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

// The SIGABRT handler is process-wide, so its bookkeeping is too.
bool g_handler_installed = false;
struct sigaction g_prev_sigabrt {};
bool g_prev_sigabrt_known = false;
std::atomic<bool> g_in_abort_flush{false};
// The thread that runs guest code: the one that set the paths and writes the files at misses.
// An abort on any other thread must not race it for the table.
std::atomic<std::thread::id> g_guest_thread{};

void note_guest_thread() { g_guest_thread.store(std::this_thread::get_id(), std::memory_order_relaxed); }

bool on_guest_thread() { return g_guest_thread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void persist_on_sigabrt(int signal_number) {
    if (on_guest_thread() && !g_in_abort_flush.exchange(true)) self_heal_persist("abort");
    if (g_prev_sigabrt_known) {
        sigaction(SIGABRT, &g_prev_sigabrt, nullptr);
    } else {
        ::signal(SIGABRT, SIG_DFL);
    }
    raise(signal_number);
}

void install_abort_handler() {
    if (g_handler_installed) return;
    g_handler_installed = true;
    struct sigaction action {};
    action.sa_handler = &persist_on_sigabrt;
    sigemptyset(&action.sa_mask);
    g_prev_sigabrt_known = sigaction(SIGABRT, &action, &g_prev_sigabrt) == 0;
}

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

void print_miss_lines(const std::vector<SelfHealMiss>& misses, const char* path) {
    std::printf("  (the interpreter bridged %zu distinct PC(s) this session; see %s for [[extra_func]] / "
                "[[jump_table]] proposals — human-review + merge, never auto-merged)\n",
                misses.size(), path != nullptr ? path : "(none)");
    if (const std::size_t regions = self_heal_candidate_regions(misses); regions != 0) {
        std::printf("  %zu jump-table candidate region(s) flagged — prefer a sized [[jump_table]] over the per-PC "
                    "[[extra_func]] runs.\n",
                    regions);
    }
    for (const SelfHealMiss& miss : misses) {
        u32 offset = 0;
        const char* symbol = gba_symbol_lookup(miss.address, &offset);
        std::printf("    bridged 0x%08X (%s) x%llu%s%s%s\n", miss.address, mode_name(miss.thumb),
                    static_cast<unsigned long long>(miss.bridged),
                    overlay_query(miss.address, miss.thumb, nullptr) ? " [HEALED->native]" : "",
                    symbol != nullptr ? " near " : "", symbol != nullptr ? symbol : "");
    }
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& contents, const char* what) {
    static std::atomic<u64> sequence{0};
    const u64 serial = sequence.fetch_add(1);
    std::string temp = path;
    appendf(temp, ".%ld.%llu.tmp", static_cast<long>(::getpid()), static_cast<unsigned long long>(serial));

    int code = 0;
    switch (debug::write_new_file_synced(temp, contents.data(), contents.size(), &code)) {
        case debug::SyncedWrite::done: break;
        case debug::SyncedWrite::open_failed:
            // Nothing was created: a name that exists already is not ours to remove.
            std::fprintf(stderr, "self_heal: could not open %s for the %s\n", temp.c_str(), what);
            return false;
        case debug::SyncedWrite::write_failed:
        case debug::SyncedWrite::sync_failed:
            std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, "", "");
            debug::file_ops().remove(temp);
            return false;
    }
    if (const int failed = debug::file_ops().rename(temp, path); failed != 0) {
        std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, ": ",
                     debug::os_error_text(failed).c_str());
        debug::file_ops().remove(temp);
        return false;
    }
    // The new name is durable once the directory entry is on the device; the file itself is
    // complete either way, so a failure here changes nothing the caller could act on.
    debug::file_ops().sync_directory(debug::parent_directory(path));
    return true;
}

void self_heal_persist(const char* phase) {
    note_guest_thread();
    const SelfHealState& state = self_heal_state();
    if (!state.persist_proposal.empty()) write_file_atomically(state.persist_proposal, frag_text(), "miss proposal");
    if (!state.persist_coverage.empty())
        write_file_atomically(state.persist_coverage, misses_json(phase) + "\n", "coverage summary");
}

void self_heal_persist_for_abort() {
    if (!g_in_abort_flush.exchange(true)) self_heal_persist("abort");
}

void self_heal_set_persist_paths(const char* proposal_path, const char* coverage_path) {
    SelfHealState& state = self_heal_state();
    state.persist_proposal = proposal_path != nullptr ? proposal_path : "";
    state.persist_coverage = coverage_path != nullptr ? coverage_path : "";
    note_guest_thread();
    install_abort_handler();
    self_heal_persist("running");
}

void self_heal_write_report(const char* proposal_path) {
    u64 healed = 0, native_calls = 0, inflight = 0, failed = 0;
    overlay_counters(&healed, &native_calls, &inflight, &failed);
    const std::vector<SelfHealMiss> misses = sorted_misses();
    const u64 interpreted = self_heal_state().interp_insns;
    if (healed == 0 && misses.empty() && interpreted == 0) {
        std::printf("self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n");
        std::fflush(stdout);
        return;
    }
    std::printf("self_heal_coverage=NOT_STATIC dispatch_misses=%zu interpreted_insns=%llu healed_native=%llu "
                "native_calls=%llu inflight=%llu failed=%llu\n",
                misses.size(), static_cast<unsigned long long>(interpreted), static_cast<unsigned long long>(healed),
                static_cast<unsigned long long>(native_calls), static_cast<unsigned long long>(inflight),
                static_cast<unsigned long long>(failed));
    if (!misses.empty()) print_miss_lines(misses, proposal_path);
    std::fflush(stdout);
    if (!misses.empty() && proposal_path != nullptr && proposal_path[0] != '\0')
        write_file_atomically(proposal_path, frag_text(), "miss proposal");
}

bool self_heal_write_coverage_json(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return write_file_atomically(path, misses_json("exit") + "\n", "coverage summary");
}

}  // namespace vantle
