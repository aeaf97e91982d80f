// Two tarn_peer processes playing rollback on loopback through the link simulator; their logs are
// compared afterwards. One mode a run:
//   netplay_rb_pair <tarn_peer> incremental|inline|fork|boot_fork|boot_fork_allowed|mod_mismatch|
//                               mod_mismatch_allowed|quiesce|silent_boot|
//                               kill_after_marker|kill_before_request
#include "netcode/tarn_os.h"

#include "peer_processes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace netcode_test::processes;

// One process's command line, program path first, and its extra environment as NAME=value strings.
struct Side {
    std::vector<std::string> args, env;
};

// The joiner's args lack --peer until main knows the host's port.
struct Plan {
    Side host, joiner;
    int timeout_s = 300;
};

// Each side delays what it receives by 40 to 80 ms (60 plus or minus 20). As both processes get
// these values, a round trip costs about 80 to 160 ms.
const std::vector<std::string> kImpaired = {"TARN_SIM_LATENCY_MS=60", "TARN_SIM_JITTER_MS=20", "TARN_SIM_LOSS_PCT=10"};

// NETPLAY_RB_SEED picks another input seed and link seeds for repeated runs (default 11: the
// link seeds 101 and 202).
unsigned run_seed() {
    // Base 0 also accepts hexadecimal with 0x. Unset and empty both give 11, while text without
    // digits gives 0.
    const char* v = std::getenv("NETPLAY_RB_SEED");
    return v != nullptr && v[0] != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 0)) : 11u;
}

// Builds the plan in layers: shared arguments, the slot, the environment, then changes by mode.
// The order matters, because the scripted modes near the end overwrite the arguments and
// environments put together before them.
Plan plan_for(const std::string& peer, const std::string& mode) {
    Plan p;
    const std::string shape = mode == "inline" ? "inline" : "incremental";
    const std::string seed = std::to_string(run_seed());
    std::vector<std::string> common = {peer, "--rollback", shape, "--delay", "4", "--ticks", "1800", "--seed", seed};
    // These modes are decided at the start, so 300 ticks are enough. The content id has to stay
    // 0x2222, since check_mode looks for ours=00002222. NETPLAY_RB_SEED does not change the input
    // seed here, but it still moves the link seeds.
    if (mode == "boot_fork" || mode == "boot_fork_allowed" || mode == "mod_mismatch" || mode == "mod_mismatch_allowed")
        common = {peer, "--rollback", shape, "--delay", "4", "--ticks", "300", "--seed", "11",
                  "--build-id", "0x1111", "--content-id", "0x2222", "--deadline-s", "60", "--linger-ms", "500"};
    p.host.args = common;
    // Inserting at position 1 keeps the program path first.
    p.host.args.insert(p.host.args.begin() + 1, {"--slot", "0"});
    p.joiner.args = common;
    p.joiner.args.insert(p.joiner.args.begin() + 1, {"--slot", "1"});
    std::vector<std::string> env = kImpaired;
    // check_mode wants resimulation episodes in both logs for incremental and inline, so the
    // switch goes into the environment that both sides share.
    if (mode == "incremental" || mode == "inline" || mode == "fork") env.push_back("TARN_RB_FORCE_MISPREDICT=7");
    if (mode == "quiesce") env.push_back("TARN_RB_FORCE_MISPREDICT=5");
    p.host.env = env;
    p.joiner.env = env;
    // With the default of 11 this gives 11 + 90 = 101 for the host and 11 + 191 = 202 for the
    // joiner; the two differ for any run seed.
    p.host.env.push_back("TARN_SIM_SEED=" + std::to_string(run_seed() + 90));
    p.joiner.env.push_back("TARN_SIM_SEED=" + std::to_string(run_seed() + 191));
    // The host alone gets the fork switch, which is why the fork checks search the host's log.
    if (mode == "fork") p.host.env.push_back("TARN_RB_FORCE_FORK=3");
    if (mode == "boot_fork" || mode == "boot_fork_allowed") p.joiner.env.push_back("TARN_RB_FORCE_BOOT_FORK=1");
    // The mismatch is forced on the joiner alone, but each side judges it for itself: without the
    // allow switch both ask to leave. So both need it for the match to go on.
    if (mode == "boot_fork_allowed")
        for (Side* s : {&p.host, &p.joiner}) s->env.push_back("TARN_RB_ALLOW_BOOT_FORK=1");
    if (mode == "mod_mismatch" || mode == "mod_mismatch_allowed") p.joiner.env.push_back("TARN_RB_FORCE_MOD_MISMATCH=1");
    if (mode == "mod_mismatch_allowed")
        for (Side* s : {&p.host, &p.joiner}) s->env.push_back("TARN_RB_ALLOW_MOD_MISMATCH=1");
    if (mode == "silent_boot" || mode == "kill_after_marker" || mode == "kill_before_request") {
        // The joiner is scripted: it plays its inputs; silent_boot never sends a digest, the kill
        // modes send one quiesce marker (after_marker) or none before they are killed.
        char path[] = "/tmp/netplay_rb_script_XXXXXX";
        // mkstemp replaces the X characters in path with the name it created, so path can be
        // passed to --script only after this call.
        const int fd = mkstemp(path);
        // The end at 7000 ms lies beyond the 4000 ms that the host waits for the boot digest, so
        // the joiner is still there when that wait runs out.
        std::string script = "echo off\nat 7000 end\n";
        // The end at 60000 ms lies far beyond the 20 s that main waits at most before killing, so
        // the joiner does not leave by itself first.
        if (mode == "kill_after_marker") script = "at 1500 sync 5 0 0 0 0 1 0\nat 60000 end\n";
        if (mode == "kill_before_request") script = "at 60000 end\n";
        if (fd >= 0 && write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size())) close(fd);
        // Replaces the joiner's list built above: the scripted joiner runs without --rollback and
        // takes its behaviour from the script.
        p.joiner.args = {peer, "--slot", "1", "--delay", "4", "--ticks", "100000", "--script", path, "--deadline-s", "30"};
        // The host's deadline leaves room for what is tested: 8 s for the 4 s digest wait, and 40
        // s for up to 20 s before the kill plus a 10 s quiesce timeout.
        p.host.args = {peer, "--slot", "0", "--rollback", "incremental", "--delay", "4", "--ticks", "300",
                       "--deadline-s", mode == "silent_boot" ? "8" : "40", "--linger-ms", "0"};
        // A joiner killed before it sends a marker cannot start the drain, so here the host has to
        // ask by itself.
        if (mode == "kill_before_request") p.host.args.insert(p.host.args.end(), {"--quiesce-after-ms", "3000"});
        // Assigning the whole list also drops the link simulator settings and its seed, so the
        // scripted modes run over plain loopback.
        if (mode != "silent_boot") p.host.env = {"TARN_RB_ALLOW_BOOT_FORK=1"};
        if (mode == "silent_boot") p.host.env = {};
        p.joiner.env = {};
    }
    if (mode == "quiesce") {
        p.host.args.insert(p.host.args.end(), {"--quiesce-at", "400"});
        // The shared list already holds --ticks 1800, so this relies on the peer letting a later
        // option override an earlier one. The joiner keeps 1800.
        p.host.args.insert(p.host.args.end(), {"--ticks", "3000"});
    }
    return p;
}

// Polls both children until each is reaped, or kills what is left at the deadline and returns
// false. A negative status marks a child that is still to be reaped.
bool wait_both(Child& a, Child& b, int timeout_s) {
    const uint64_t end = tarn_os_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000u;
    while (a.status < 0 || b.status < 0) {
        for (Child* c : {&a, &b}) {
            int status = 0;
            // A joiner that main killed is reaped here with status 128 and counts as finished like
            // any other.
            if (c->status < 0 && waitpid(c->pid, &status, WNOHANG) == c->pid)
                c->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        usleep(5000);
        if (tarn_os_monotonic_ms() > end) {
            for (Child* c : {&a, &b})
                if (c->status < 0) kill(c->pid, SIGKILL);
            return false;
        }
    }
    return true;
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Takes the first key=number in the text, with the key used as a pattern. A missing key gives 0
// just like a real zero, so callers should test for values above 0. The leading space in " sim"
// keeps it from matching the end of a longer name.
unsigned summary_value(const std::string& out, const std::string& key) {
    std::smatch m;
    const std::regex re(key + "=(\\d+)");
    return std::regex_search(out, m, re) ? static_cast<unsigned>(std::stoul(m[1])) : 0u;
}

// The search is case-sensitive: "FORK" finds the upper-case verdict lines but not the "RB fork
// cap" lines.
void check_no_damage(const std::string& err, const std::string& who) {
    for (const char* bad : {"FORK", "RB correction LOST", "RB tip NOT restored", "RB chain stall"})
        check(err.find(bad) == std::string::npos, who + " logs no \"" + bad + "\" line");
}

// The count has to equal the run's --ticks. It is checked beside equality because two logs cut
// short at the same place would also be equal.
void check_equal_digests(const std::string& a, const std::string& b, size_t count) {
    const auto da = lines_with(a, "tick digest "), db = lines_with(b, "tick digest ");
    check(da.size() == count && db.size() == count,
          "both log " + std::to_string(count) + " tick digests (" + std::to_string(da.size()) + ", " +
              std::to_string(db.size()) + ")");
    check(da == db, "the digest logs are equal");
}

// While a fork cap X stands (from its line until it is lifted, ages out or is replaced), every episode opened here as
// initiator loads below X. Counts those episodes into `seen`.
bool initiated_loads_below_cap(const std::string& err, int* seen) {
    const std::regex cap("RB fork cap — next load must be < (\\d+)");
    const std::regex load("rbe: RESIM episode #\\d+ initiator slot=-?\\d+ mismatch=\\d+ load=(\\d+)");
    *seen = 0;
    // Works on a copy that shrinks from the front, so each search starts behind the last cap line
    // found. A log without a cap line returns true with a count of 0; the caller checks for the
    // cap line separately.
    std::string rest = err;
    std::smatch m;
    while (std::regex_search(rest, m, cap)) {
        // The number has to be read before rest is reassigned, because the match points into that
        // string.
        const unsigned limit = static_cast<unsigned>(std::stoul(m[1]));
        rest = m.suffix();
        // The window ends at the nearest of the end texts, or at the end of the log. A text that
        // is not found gives npos, the largest value, so min ignores it.
        size_t end = rest.size();
        for (const char* ends : {"RB fork cap lifted", ") — lifted", "RB fork cap — next load"})
            end = std::min(end, rest.find(ends));
        // The window is a copy and rest stays whole, so a cap line that ends this window is still
        // found by the outer search and opens the next one.
        std::string window = rest.substr(0, end);
        std::smatch l;
        while (std::regex_search(window, l, load)) {
            ++*seen;
            // The cap is exclusive: under a cap of 120 a load of 119 passes and 120 fails. The
            // offending episode is already included in the count.
            if (std::stoul(l[1]) >= limit) return false;
            window = l.suffix();
        }
    }
    return true;
}

// The four texts are the host's and joiner's stdout (ho, jo) and stderr (he, je). The event,
// summary and digest lines are looked for in stdout, and the RB log lines in stderr.
void check_mode(const std::string& mode, const std::string& ho, const std::string& he, const std::string& jo,
                const std::string& je) {
    if (mode == "incremental" || mode == "inline") {
        check(he.find("rbe: RESIM episode #") != std::string::npos &&
                  je.find("rbe: RESIM episode #") != std::string::npos,
              "episodes on both sides");
        check_equal_digests(ho, jo, 1800);
        // The last 50 of the 1800 ticks may still be unconfirmed when the run ends.
        check(summary_value(ho, "confirmed_through") >= 1750 && summary_value(jo, "confirmed_through") >= 1750,
              "confirmed through at least 1750 on both");
        check_no_damage(he, "the host");
        check_no_damage(je, "the joiner");
    } else if (mode == "fork") {
        check(he.find("RB BASELINE FORK tick=") != std::string::npos, "the forced verdict is a baseline fork");
        check(he.find("RB fork cap — next load must be < ") != std::string::npos, "the fork cap is set");
        int seen = 0;
        const bool below = initiated_loads_below_cap(he, &seen);
        check(below,
              "episodes initiated under the cap load below it (" + std::to_string(seen) + ")");
        check(he.find("RB fork cap lifted") != std::string::npos, "a commit lifts the cap");
        check(he.find("RB lockstep for 60 ticks") != std::string::npos, "lockstep for 60 ticks after the fork");
        // Even with a forced fork verdict, the two sides must log the same digests for the full
        // 1800 ticks.
        check_equal_digests(ho, jo, 1800);
    } else if (mode == "boot_fork" || mode == "boot_fork_allowed") {
        check(he.find("RB BOOT DIGEST MISMATCH") != std::string::npos, "the host sees the boot digests differ");
        check(he.find("  peer identity (seat 1)") != std::string::npos, "with the peer's identity line");
        if (mode == "boot_fork") {
            check(count_of(ho, "event return_to_lobby") == 1 && count_of(jo, "event return_to_lobby") == 1,
                  "each side asks its host to leave exactly once");
            // Being refused at sim=1 means that tick 0 ran and nothing after it.
            check(has_line(ho, "event refused sim=1 stall=refused") && has_line(jo, "event refused sim=1 stall=refused"),
                  "and admits nothing after tick 0");
            check(ho.find("refusal=boot_digest_mismatch") != std::string::npos, "the refusal is boot_digest_mismatch");
        } else {
            check(he.find("=1 — continuing anyway; every episode will fork at its baseline") != std::string::npos,
                  "the mismatch is allowed");
            check(count_of(ho, "event return_to_lobby") == 0 && summary_value(ho, "finished") == 1,
                  "the match plays on to its end");
        }
    } else if (mode == "mod_mismatch" || mode == "mod_mismatch_allowed") {
        check(he.find("MOD SETS DIFFER ours=00002222 peer=5a5a7878 (seat 1)") != std::string::npos,
              "the host sees the content identities differ");
        if (mode == "mod_mismatch") {
            check(ho.find("refusal=mod_set_mismatch") != std::string::npos &&
                      jo.find("refusal=mod_set_mismatch") != std::string::npos,
                  "both refuse mod_set_mismatch");
            check(count_of(ho, "event return_to_lobby") == 1, "the host is asked to leave once");
        } else {
            check(he.find("TARN_RB_ALLOW_MOD_MISMATCH=1 — continuing anyway") != std::string::npos,
                  "the mismatch is allowed");
            check(summary_value(ho, "finished") == 1 && ho.find("refusal=none") != std::string::npos,
                  "the match continues");
        }
    } else if (mode == "silent_boot") {
        check(he.find("RB boot digest wait — ours=") != std::string::npos, "tick 1 waits for the peer's tick 0");
        // The joiner has slot 1, so the 2 in this text is a mask with bit 1 set and not a seat
        // number.
        check(he.find("RB boot digest TIMED OUT after 4000 ms — starting UNVERIFIED (seats 2 never sent tick 0)") !=
                  std::string::npos,
              "after 4 s the match starts unverified");
        // Tick 1 is the one held back by the digest wait, so a value above 1 shows that the match
        // got past it.
        check(summary_value(ho, " sim") > 1, "and plays on");
        check(jo.find("got sync op=6 epoch=0 w1=0 ") != std::string::npos, "the peer was asked for tick 0's digest");
    } else if (mode == "kill_after_marker") {
        check(he.find("RB quiesce requested at sim=") != std::string::npos &&
                  he.find("(the peer is draining)") != std::string::npos,
              "the peer's marker starts the drain here");
        // State 2 is the completed quiesce; the timeout case below ends in state 3.
        check(ho.find("event quiesce state=2") != std::string::npos, "it ends quiesced (state 2)");
    } else if (mode == "kill_before_request") {
        check(he.find("RB quiesce requested at sim=") != std::string::npos, "the host asks after the peer died");
        // The text stops after 1000 on purpose of matching: an elapsed time a few milliseconds
        // over, such as 10004, is found as well as 10000.
        check(he.find("RB quiesce TIMED OUT after 1000") != std::string::npos, "after 10 s it times out");
        check(ho.find("event quiesce state=3") != std::string::npos, "and ends in state 3");
    } else if (mode == "quiesce") {
        const std::regex asked("RB quiesce requested at sim=\\d+ \\(host request\\) — stage=(\\w+)");
        std::smatch m;
        // The captured stage is read only after the search has succeeded; any stage but idle
        // counts as mid-episode.
        check(std::regex_search(he, m, asked) && m[1] != "idle", "the host asks for a quiesce mid-episode");
        check(he.find("RB quiesced at sim=") != std::string::npos, "it completes");
        check(je.find("(the peer is draining)") != std::string::npos && je.find("RB quiesced at sim=") != std::string::npos,
              "the joiner follows the marker and quiesces too");
        check(has_line(ho, "event quiesce state=2 sim=" + std::to_string(summary_value(ho, " sim"))) ||
                  ho.find("event quiesce state=2") != std::string::npos,
              "the host reports state 2");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: netplay_rb_pair <tarn_peer> <mode>\n");
        return 2;
    }
    const std::string mode = argv[2];
    Plan plan = plan_for(argv[1], mode);
    Child host = spawn(plan.host.args, plan.host.env, "host");
    const auto port = bound_port(host, 5000);
    if (!port) {
        std::fprintf(stderr, "the host did not bind\n");
        return 1;
    }
    plan.joiner.args.push_back("--peer");
    plan.joiner.args.push_back("127.0.0.1:" + std::to_string(*port));
    Child joiner = spawn(plan.joiner.args, plan.joiner.env, "joiner");
    // The kill waits for a line in the host's log, so that the wanted point is reached first. If
    // the line does not show up within 20 s the joiner is killed anyway, and check_mode decides
    // the result.
    if (mode == "kill_after_marker" || mode == "kill_before_request") {
        // SIGKILL sends no BYE: with the disconnect timeout 0 the link still counts as up.
        const std::string wait_for = mode == "kill_after_marker" ? "RB quiesce: seat 1 will open no more episodes"
                                                                 : "RB boot digest";
        const uint64_t until = tarn_os_monotonic_ms() + 20000;
        while (tarn_os_monotonic_ms() < until && slurp(host.err_path).find(wait_for) == std::string::npos) usleep(5000);
        // wait_both has not reaped the joiner yet, so the pid still belongs to it even if it has
        // already exited.
        kill(joiner.pid, SIGKILL);
    }
    check(wait_both(host, joiner, plan.timeout_s), "both peers finish");
    const std::string ho = slurp(host.out_path), he = slurp(host.err_path);
    const std::string jo = slurp(joiner.out_path), je = slurp(joiner.err_path);
    // Exit statuses are not compared here, as a killed joiner cannot exit with 0, so sanitizer
    // reports are looked for in the logs instead.
    check(he.find("AddressSanitizer") == std::string::npos && je.find("AddressSanitizer") == std::string::npos &&
              he.find("runtime error") == std::string::npos && je.find("runtime error") == std::string::npos,
          "no sanitizer report");
    check_mode(mode, ho, he, jo, je);
    if (failures != 0) {
        std::printf("--- logs in %s and %s\n", host.err_path.c_str(), joiner.err_path.c_str());
        return 1;
    }
    // Reached only on success. The files must go before rmdir, which needs an empty directory.
    for (const Child* c : {&host, &joiner}) {
        std::remove(c->out_path.c_str());
        std::remove(c->err_path.c_str());
        rmdir(c->out_path.substr(0, c->out_path.rfind('/')).c_str());
    }
    return 0;
}
