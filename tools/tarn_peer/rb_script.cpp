// The scripted rollback side of tarn_peer. It runs the session's handshake and moves its own sim
// one tick every 16 ms, so its inputs reach the honest side, but it runs no driver: its rollback
// messages are the lines of a script, each sent when its time (ms since the session ran) comes:
//   at <ms> sync <op> <epoch> <word1> <word2> <word3> <slot> <flags>
//   at <ms> seal <epoch> <load> <target> <row slot> <offset> <count> <buttons>
//   at <ms> baseline <epoch> <load> <d0> <d1> <d2> <d3>
//   at <ms> post <epoch> <target> <digest>
//   at <ms> commit <tick> <digest>
//   at <ms> resolved <tick>
//   at <ms> modset <text>
//   at <ms> end
//   echo on|off          (answer each frame commit with the same digest; on by default)
// Numbers are C literals (0x... accepted). Every rollback message that comes back is printed as
// one "got ..." line.
#include "rb_script.h"

#include "netcode/tarn_os.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_peer {
namespace {

constexpr uint32_t kTickMs = 16;

struct Line {
    uint32_t at_ms = 0;
    std::string verb;
    std::vector<uint32_t> n;
    std::string text;
};

uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0)); }

bool read_script(const std::string& path, std::vector<Line>& out, bool& echo) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string raw; std::getline(in, raw);) {
        std::istringstream words(raw);
        std::string first;
        if (!(words >> first) || first[0] == '#') continue;
        if (first == "echo") {
            std::string v;
            words >> v;
            echo = v != "off";
            continue;
        }
        if (first != "at") return false;
        Line l;
        std::string at;
        words >> at >> l.verb;
        l.at_ms = number(at);
        if (l.verb == "modset") {
            std::getline(words, l.text);
            if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
        } else {
            for (std::string w; words >> w;) l.n.push_back(number(w));
        }
        out.push_back(l);
    }
    return true;
}

uint32_t arg(const Line& l, size_t i) { return i < l.n.size() ? l.n[i] : 0; }

void send_line(TarnSession* s, const Line& l) {
    if (l.verb == "sync") {
        tarn_session_send_rb_sync(s, arg(l, 1), arg(l, 2), arg(l, 3), arg(l, 4), static_cast<uint8_t>(arg(l, 5)),
                                  static_cast<uint8_t>(arg(l, 0)), static_cast<uint8_t>(arg(l, 6)));
    } else if (l.verb == "seal") {
        TarnRbFrame rows[TARN_RB_SEAL_ROWS_MAX] = {};
        const uint32_t count = arg(l, 5) > TARN_RB_SEAL_ROWS_MAX ? TARN_RB_SEAL_ROWS_MAX : arg(l, 5);
        for (uint32_t i = 0; i < count; ++i) {
            rows[i].buttons = static_cast<uint16_t>(arg(l, 6));
            rows[i].present = 1;
        }
        tarn_session_send_rb_seal_rows(s, arg(l, 0), arg(l, 1), arg(l, 2), static_cast<uint8_t>(arg(l, 3)), arg(l, 4),
                                       rows, static_cast<int>(count));
    } else if (l.verb == "baseline") {
        tarn_session_send_rb_baseline(s, arg(l, 0), arg(l, 1), arg(l, 2), arg(l, 3), arg(l, 4), arg(l, 5));
    } else if (l.verb == "post") {
        tarn_session_send_rb_post(s, arg(l, 0), arg(l, 1), arg(l, 2), 0, 0);
    } else if (l.verb == "commit") {
        tarn_session_send_rb_frame_commit(s, arg(l, 0), arg(l, 1));
    } else if (l.verb == "resolved") {
        tarn_session_send_rb_resolved(s, arg(l, 0));
    } else if (l.verb == "modset") {
        tarn_session_send_modset(s, l.text.c_str());
    }
    std::printf("sent %s at %u\n", l.verb.c_str(), l.at_ms);
}

void print_received(TarnSession* s, bool echo) {
    uint32_t e = 0, w1 = 0, w2 = 0, w3 = 0, tick = 0, digest = 0, load = 0, target = 0, offset = 0, d[4] = {};
    uint8_t slot = 0, op = 0, flags = 0;
    while (tarn_session_take_rb_sync(s, &e, &w1, &w2, &w3, &slot, &op, &flags) == 1)
        std::printf("got sync op=%u epoch=%u w1=%u w2=%u w3=%u slot=%u flags=%u\n", op, e, w1, w2, w3, slot, flags);
    TarnRbFrame rows[TARN_RB_SEAL_ROWS_MAX];
    int count = 0;
    while (tarn_session_take_rb_seal_rows(s, &e, &load, &target, &slot, &offset, rows, &count) == 1)
        std::printf("got seal epoch=%u load=%u target=%u slot=%u offset=%u count=%d\n", e, load, target, slot, offset,
                    count);
    while (tarn_session_take_rb_baseline(s, &e, &load, &d[0], &d[1], &d[2], &d[3]) == 1)
        std::printf("got baseline epoch=%u load=%u digest=%08x\n", e, load, d[0]);
    uint32_t extra = 0;
    while (tarn_session_take_rb_post(s, &e, &target, &digest, &extra, &flags) == 1)
        std::printf("got post epoch=%u target=%u digest=%08x\n", e, target, digest);
    while (tarn_session_take_rb_resolved(s, &tick) == 1) std::printf("got resolved tick=%u\n", tick);
    while (tarn_session_take_rb_frame_commit(s, &tick, &digest) == 1)
        if (echo) tarn_session_send_rb_frame_commit(s, tick, digest);
    char text[128];
    uint8_t verdict = 0;
    while (tarn_session_take_modset_ack(s, &verdict, text, sizeof text) == 1)
        std::printf("got modset_ack verdict=%u text=%s\n", verdict, text);
    std::fflush(stdout);
}

}  // namespace

int run_script(const Options& opt) {
    std::vector<Line> lines;
    bool echo = true;
    if (!read_script(opt.script, lines, echo)) {
        std::fprintf(stderr, "tarn_peer: cannot read script %s\n", opt.script.c_str());
        return 2;
    }
    const TarnSessionConfig c = session_config(opt);
    TarnSessionCallbacks cb{};
    cb.sample = [](uint32_t tick, TarnInputSample* out, void* user) {
        out->length = 2;
        sample_bytes(*static_cast<const Options*>(user), tick, out->data);
    };
    cb.deliver = [](uint32_t, const TarnInputSample*, int, void*) {};
    cb.user = const_cast<Options*>(&opt);
    TarnSession* s = tarn_session_create(&c, &cb);
    if (s == nullptr || tarn_session_start_lan(s, opt.bind.c_str(), opt.peer.empty() ? nullptr : opt.peer.c_str()) != 0)
        return 2;
    std::printf("bound %u\n", tarn_session_local_port(s));
    std::fflush(stdout);
    const uint64_t deadline = tarn_os_monotonic_ms() + static_cast<uint64_t>(opt.deadline_s) * 1000u;
    uint64_t running_at = 0, next_tick_at = 0;
    uint32_t sim = 0;
    size_t next_line = 0;
    bool ended = false;
    while (!ended && tarn_os_monotonic_ms() < deadline) {
        tarn_session_pump(s);
        if (!tarn_session_is_running(s)) {
            tarn_session_wait_recv(s, 1);
            continue;
        }
        const uint64_t now = tarn_os_monotonic_ms();
        if (running_at == 0) running_at = now;
        if (now >= next_tick_at && sim < opt.ticks) {
            tarn_session_prepare_local_tip(s, sim);
            tarn_session_set_sim_tick(s, ++sim);
            next_tick_at = now + kTickMs;
        }
        while (next_line < lines.size() && now - running_at >= lines[next_line].at_ms) {
            if (lines[next_line].verb == "end") ended = true;
            else send_line(s, lines[next_line]);
            ++next_line;
        }
        print_received(s, echo);
        tarn_session_wait_recv(s, 1);
    }
    std::printf("summary script_lines=%zu sent=%zu sim=%u\n", lines.size(), next_line, sim);
    tarn_session_send_bye(s);
    tarn_session_destroy(s);
    return ended ? 0 : 1;
}

}  // namespace tarn_peer
