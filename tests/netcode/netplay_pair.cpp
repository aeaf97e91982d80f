// Two tarn_peer processes on loopback, directly or through a relay that sends every datagram twice
// and holds every tenth back a place; their outputs are compared afterwards.
//   netplay_pair <tarn_peer> direct|relay|sigstop|impaired|bulk
#include "netcode/tarn_os.h"

#include "peer_processes.h"
#include "udp_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using netcode_test::UdpSocket;
using namespace netcode_test::processes;

// Between host and joiner: every datagram twice, every tenth held back behind the next one.
struct Relay {
    // The joiner is given the address of to_joiner as its peer, and traffic to the host leaves
    // through to_host, so the host's replies come back there. Neither side ever talks to the
    // other's own socket.
    UdpSocket to_host, to_joiner;
    // main fills in host before the first pump(); joiner is learned from the source address of
    // what arrives on to_joiner.
    TarnSockAddr host{}, joiner{};
    bool joiner_known = false;
    struct Direction {
        // At most one datagram waits here per direction, and an empty vector means that none does.
        std::vector<uint8_t> held;
        unsigned count = 0;
    } up, down;

    // Datagrams 1 to 9 go out twice each, the 10th is stored, and the 11th goes out twice followed
    // by the 10th twice, so the receiver sees 9, 9, 11, 11, 10, 10.
    void forward(Direction& d, const UdpSocket& out, const TarnSockAddr& to, const uint8_t* data, int n) {
        const bool hold = ++d.count % 10 == 0;
        if (hold && d.held.empty()) {
            // The bytes have to be copied, because pump() reuses its buffer for the next receive.
            d.held.assign(data, data + n);
            return;
        }
        for (int i = 0; i < 2; ++i) out.send_to(to, data, static_cast<size_t>(n));
        // Sending the held datagram after the newer one is what swaps their order. There is no
        // timer: a held datagram leaves when another one follows in the same direction.
        if (!d.held.empty()) {
            for (int i = 0; i < 2; ++i) out.send_to(to, d.held.data(), d.held.size());
            d.held.clear();
        }
    }
    // Drains both sockets and then returns. A receive result of 0 or less ends a loop, whether
    // nothing was waiting or the call failed.
    void pump() {
        uint8_t buffer[2048];
        for (;;) {
            TarnSockAddr from{};
            int would_block = 0;
            int n = tarn_os_recvfrom(to_joiner.fd, buffer, sizeof buffer, &from, &would_block);
            if (n <= 0) break;
            // The address is taken afresh from each datagram, so replies go to whichever address
            // sent last.
            joiner = from;
            joiner_known = true;
            forward(up, to_host, host, buffer, n);
        }
        // The joiner's side is drained first, so its very first datagram makes the address known
        // before the host's traffic is read in the same call.
        for (;;) {
            TarnSockAddr from{};
            int would_block = 0;
            int n = tarn_os_recvfrom(to_host.fd, buffer, sizeof buffer, &from, &would_block);
            if (n <= 0) break;
            // Until the joiner has sent something there is nowhere to forward to. Such host
            // datagrams are read and dropped, and they do not advance the down count.
            if (joiner_known) forward(down, to_joiner, joiner, buffer, n);
        }
    }
};

// Each argument list starts with the program path. The joiner's list is still incomplete here:
// main adds --peer once the host's port is known.
struct Plan {
    std::vector<std::string> host_args, joiner_args, host_env, joiner_env;
    bool relay = false;
    bool stop_joiner = false;
    int timeout_s = 60;
};

// The first argument lists serve direct and relay. The other modes replace them whole, so a change
// to the defaults does not reach those modes.
Plan plan_for(const std::string& peer, const std::string& mode) {
    Plan p;
    // check_lockstep_story depends on these numbers: the host's delay of 6 wins over the joiner's
    // 4, and the joiner's change to 9 is looked for in both logs.
    p.host_args = {peer, "--slot", "0", "--delay", "6", "--ticks", "600", "--blob-at", "200", "--seed", "7"};
    p.joiner_args = {peer, "--slot", "1", "--delay", "4", "--ticks", "600", "--delay-change-at", "100",
                     "--delay-change-to", "9", "--seed", "7"};
    p.relay = mode == "relay";
    if (mode == "impaired") {
        // Paced attempts keep the confirmations inside the simulator's queue, so that the link's
        // latency and loss apply to nearly every datagram.
        p.host_args = {peer, "--slot", "0", "--delay", "20", "--ticks", "10000", "--seed", "3", "--stall-wait-ms", "20"};
        p.joiner_args = {peer, "--slot", "1", "--delay", "20", "--ticks", "10000", "--seed", "3", "--stall-wait-ms", "20"};
        // Jitter equal to the latency is the widest spread the simulator takes without clamping:
        // 100 ms plus or minus 100 ms gives holds from 0 to 200 ms.
        const std::vector<std::string> sim = {"TARN_SIM_LOSS_PCT=10", "TARN_SIM_LATENCY_MS=100",
                                              "TARN_SIM_JITTER_MS=100"};
        p.host_env = sim;
        p.host_env.push_back("TARN_SIM_SEED=1111");
        p.joiner_env = sim;
        p.joiner_env.push_back("TARN_SIM_SEED=2222");
        p.timeout_s = 900;
    } else if (mode == "sigstop") {
        // At 5 ms a tick, 1000 ticks take about 5 s, so the stop that wait_both makes after 1 s
        // falls in the middle of the match.
        p.host_args = {peer, "--slot", "0", "--delay", "4", "--ticks", "1000", "--tick-ms", "5", "--seed", "9"};
        p.joiner_args = {peer, "--slot", "1", "--delay", "4", "--ticks", "1000", "--tick-ms", "5", "--seed", "9"};
        p.stop_joiner = true;
    } else if (mode == "bulk") {
        // The blob size is repeated as text in main's bulk check (8388608 bytes, 8 MiB), so both
        // have to change together.
        p.host_args = {peer,      "--slot", "0", "--delay",       "6",      "--ticks", "60",
                       "--blob-at", "10",   "--blob-size", "8388608", "--seed",  "5"};
        p.joiner_args = {peer, "--slot", "1", "--delay", "6", "--ticks", "60", "--seed", "5"};
        p.host_env = {"TARN_SIM_LOSS_PCT=20", "TARN_SIM_SEED=31"};
        p.joiner_env = {"TARN_SIM_LOSS_PCT=20", "TARN_SIM_SEED=32"};
        p.timeout_s = 300;
    }
    return p;
}

// With stop_b: b is stopped for 3 s once it has run for 1 s.
bool wait_both(Child& a, Child& b, Relay* relay, int timeout_s, bool stop_b) {
    const uint64_t start = tarn_os_monotonic_ms();
    const uint64_t end = start + static_cast<uint64_t>(timeout_s) * 1000u;
    // Phase 0 waits to stop b, phase 1 waits to continue it, and phase 2 has nothing left to do,
    // which is why a run without a stop begins there.
    int stop_phase = stop_b ? 0 : 2;
    while (a.status < 0 || b.status < 0) {
        const uint64_t now = tarn_os_monotonic_ms();
        // Both thresholds count from start, so 1000 and 4000 leave b stopped for 3000 ms.
        if (stop_phase == 0 && now - start >= 1000) {
            kill(b.pid, SIGSTOP);
            stop_phase = 1;
        } else if (stop_phase == 1 && now - start >= 4000) {
            kill(b.pid, SIGCONT);
            stop_phase = 2;
        }
        for (Child* c : {&a, &b}) {
            int status = 0;
            // WNOHANG keeps the loop free to pump the relay. Without WUNTRACED, waitpid does not
            // report a merely stopped child, so SIGSTOP is not mistaken for an exit. A child ended
            // by a signal gets 128, which fails the later test for exit status 0.
            if (c->status < 0 && waitpid(c->pid, &status, WNOHANG) == c->pid)
                c->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        // The wait watches the joiner's socket alone; datagrams from the host are picked up by the
        // next pump(), after that short wait.
        if (relay != nullptr) {
            relay->pump();
            tarn_os_poll_recv(relay->to_joiner.fd, 1);
        } else {
            usleep(2000);
        }
        // Children killed here are not reaped, so their status stays negative and main's exit
        // status check fails along with the timeout check.
        if (tarn_os_monotonic_ms() > end) {
            for (Child* c : {&a, &b})
                if (c->status < 0) kill(c->pid, SIGKILL);
            return false;
        }
    }
    return true;
}

// The line counts are checked as well as equality, since two empty or equally truncated logs would
// also compare equal.
void check_ticks(const std::string& host_out, const std::string& joiner_out, size_t count) {
    const auto a = lines_with(host_out, "tick ");
    const auto b = lines_with(joiner_out, "tick ");
    check(a.size() == count && b.size() == count, "both print " + std::to_string(count) + " tick lines (" +
                                                       std::to_string(a.size()) + ", " + std::to_string(b.size()) +
                                                       ")");
    check(a == b, "the tick lines are identical");
}

// Applies to the direct and relay plans, whose delays, blob and delay change it spells out as
// fixed text.
void check_lockstep_story(const std::string& host_out, const std::string& joiner_out) {
    check(has_line(joiner_out, "event running delay=6 prefill=ok"), "the joiner adopts 6, prefilled 0..5");
    const auto ph = lines_with(host_out, "event profile ");
    const auto pj = lines_with(joiner_out, "event profile ");
    // Requiring one line from the host and equal lists also requires exactly one from the joiner.
    check(ph.size() == 1 && ph == pj, "the profile round agrees on level and value");
    std::smatch m;
    const std::regex request("event delay request sim=(\\d+) to=9");
    // With no request line this is an empty string, which the pattern cannot match, so the run
    // ends in the failing check below.
    const std::string requests = lines_with(joiner_out, "event delay request").empty()
                                     ? std::string()
                                     : lines_with(joiner_out, "event delay request")[0];
    if (std::regex_match(requests, m, request)) {
        // D is the adopted delay of 6, so a request made at sim=100 has to be applied at 100 + 12
        // + 8 = 120 on both sides.
        const std::string applied = "event delay 6->9 at " + std::to_string(std::stoul(m[1]) + 2 * 6 + 8);
        check(has_line(host_out, applied) && has_line(joiner_out, applied), "both apply 9 at sim + 2D + 8");
    } else {
        check(false, "the joiner requests a delay of 9");
    }
    check(has_line(host_out, "event probe1 all_match=0"), "the first probe finds no match");
    check(has_line(host_out, "event blob sent size=1048576"), "the host sends the blob");
    // The space after the size stops a longer number that starts with the same digits from
    // matching. The emptiness test must come first, because it guards the [0].
    check(!lines_with(joiner_out, "event blob received size=1048576 ").empty() &&
              lines_with(joiner_out, "event blob received size=1048576 ")[0].find("verified=1") != std::string::npos,
          "the joiner verifies the blob");
    check(has_line(host_out, "event probe2 all_match=1"), "the second probe matches");
    check(has_line(joiner_out, "event probe done"), "the joiner sees STATE_PROBE_DONE");
    check(has_line(host_out, "event transfers=1"), "no second transfer");
    // The mask has one bit per slot: the host reports slot 1 as 0x2, and the joiner reports slot 0
    // as 0x1.
    check(has_line(host_out, "event gone_mask=0x2") && has_line(joiner_out, "event gone_mask=0x1"),
          "BYE sets the other's gone mask");
}

}  // namespace

// The host has to be up first, because the joiner's --peer needs the port it bound. The exit code
// is 2 for wrong usage, 1 for a failure and 0 when every check passes.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: netplay_pair <tarn_peer> direct|relay|sigstop|impaired|bulk\n");
        return 2;
    }
    const std::string mode = argv[2];
    Plan plan = plan_for(argv[1], mode);
    Child host = spawn(plan.host_args, plan.host_env, "host");
    const auto port = bound_port(host, 5000);
    if (!port) {
        std::fprintf(stderr, "the host did not bind\n");
        return 1;
    }
    std::optional<Relay> relay;
    std::string peer = "127.0.0.1:" + std::to_string(*port);
    // With a relay, the joiner is pointed at the relay's socket instead of the host's port, and
    // the relay gets the host's real address.
    if (plan.relay) {
        relay.emplace();
        relay->host = netcode_test::loopback("127.0.0.1", static_cast<uint16_t>(*port));
        peer = relay->to_joiner.text();
    }
    plan.joiner_args.push_back("--peer");
    plan.joiner_args.push_back(peer);
    Child joiner = spawn(plan.joiner_args, plan.joiner_env, "joiner");
    const uint64_t started = tarn_os_monotonic_ms();
    const bool finished = wait_both(host, joiner, relay ? &*relay : nullptr, plan.timeout_s, plan.stop_joiner);
    std::printf("pair ran %llu ms\n", static_cast<unsigned long long>(tarn_os_monotonic_ms() - started));
    check(finished, "both peers finish");
    check(host.status == 0 && joiner.status == 0, "both exit 0");
    const std::string host_out = slurp(host.out_path), joiner_out = slurp(joiner.out_path);
    const std::string host_err = slurp(host.err_path), joiner_err = slurp(joiner.err_path);
    if (mode == "direct" || mode == "relay") {
        check_ticks(host_out, joiner_out, 600);
        check_lockstep_story(host_out, joiner_out);
    } else if (mode == "sigstop") {
        check_ticks(host_out, joiner_out, 1000);
        // The 3 s stop is longer than the 2,000 ms limit, so the host has to notice the silence,
        // and the match must still finish with equal ticks.
        check(has_line(host_out, "event silent rx_age_over_2000=1 disconnected=1"),
              "the host's rx age passes 2,000 ms and peer_disconnected(2000) is 1");
    } else if (mode == "impaired") {
        check_ticks(host_out, joiner_out, 10000);
        check(lines_with(host_out, "event desync").empty() && lines_with(joiner_out, "event desync").empty(),
              "no desync");
        // The leading [1-9] rejects dropped=0, so this also proves that the simulator was at work
        // on both sides.
        const std::regex drops("dropped=([1-9]\\d*)");
        check(std::regex_search(host_err, drops) && std::regex_search(joiner_err, drops),
              "drops in both simulator summaries");
    } else {
        check_ticks(host_out, joiner_out, 60);
        const auto got = lines_with(joiner_out, "event blob received size=8388608 ");
        check(!got.empty() && got[0].find("verified=1") != std::string::npos, "8 MiB carried, digest verified");
    }
    if (failures != 0) {
        // Standard output is cut to its last 3000 bytes and standard error to its first 4000. The
        // size test keeps the unsigned subtraction from wrapping on short output.
        std::printf("--- host stdout (tail)\n%s\n--- host stderr\n%s\n--- joiner stdout (tail)\n%s\n--- joiner stderr\n%s\n",
                    host_out.substr(host_out.size() > 3000 ? host_out.size() - 3000 : 0).c_str(),
                    host_err.substr(0, 4000).c_str(),
                    joiner_out.substr(joiner_out.size() > 3000 ? joiner_out.size() - 3000 : 0).c_str(),
                    joiner_err.substr(0, 4000).c_str());
    }
    // The logs stay on disk after a failure. On success both files go before rmdir, which removes
    // nothing but an empty directory.
    if (failures == 0) {
        for (const Child* c : {&host, &joiner}) {
            std::remove(c->out_path.c_str());
            std::remove(c->err_path.c_str());
            rmdir(c->out_path.substr(0, c->out_path.rfind('/')).c_str());
        }
    }
    return failures == 0 ? 0 : 1;
}
