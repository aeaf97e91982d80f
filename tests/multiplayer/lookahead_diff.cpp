// The same two linked consoles three times, frame by frame: native with look-ahead slices on,
// native with them off (one instruction per dispatch) and interpreted. After every frame the
// look-ahead session must equal the one-instruction session in registers, cycle counters,
// device-state streams, link state and session clock, and the interpreted session in
// registers, cycle counters, memories, I/O registers, link state and clock. Call-return and
// continuation lists are native bookkeeping and bus latches may differ between the engines,
// so the interpreted comparison leaves them out. Exits 1 at the first frame that differs.
//
//   <diff> ROM --bios F [--frames N] [--budget B]
//
// B is the look-ahead session's look-ahead budget. Prints the dispatches of the two native
// sessions, whose ratio is the instructions a look-ahead dispatch runs on average.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gba/device_state.h"
#include "gba/digest.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/runtime.h"
#include "session_boot.h"

namespace {

using vantle::GbaInstance;
using vantle::GbaMultiplayerSession;

// Collects what differs between two sessions after one frame, one line per field.
class Differences {
public:
    Differences(u64 frame, const char* against) : frame_(frame), against_(against) {}

    void bytes(const GbaInstance& m, const char* field, const void* a, const void* b, size_t size) {
        if (std::memcmp(a, b, size) == 0) return;
        size_t at = 0;
        while (static_cast<const u8*>(a)[at] == static_cast<const u8*>(b)[at]) ++at;
        report(m, field, "first differing byte " + std::to_string(at) + " of " + std::to_string(size));
    }
    void stream(const GbaInstance& m, const char* field, const std::vector<u8>& a, const std::vector<u8>& b) {
        if (a.size() != b.size())
            report(m, field, std::to_string(a.size()) + " bytes against " + std::to_string(b.size()));
        else if (!a.empty()) bytes(m, field, a.data(), b.data(), a.size());
    }
    void value(const GbaInstance* m, const char* field, u64 a, u64 b) {
        if (a != b) report(m, field, std::to_string(a) + " against " + std::to_string(b));
    }
    bool any() const { return count_ != 0; }

private:
    void report(const GbaInstance* m, const char* field, const std::string& detail) {
        ++count_;
        if (m != nullptr)
            std::printf("frame %llu, console %u, against %s: %s differs (%s)\n", static_cast<unsigned long long>(frame_),
                        m->machine_id, against_, field, detail.c_str());
        else
            std::printf("frame %llu, against %s: %s differs (%s)\n", static_cast<unsigned long long>(frame_), against_, field,
                        detail.c_str());
    }
    void report(const GbaInstance& m, const char* field, const std::string& detail) { report(&m, field, detail); }

    u64 frame_;
    const char* against_;
    u64 count_ = 0;
};

void compare_common(Differences& d, const GbaInstance& a, const GbaInstance& b) {
    d.bytes(a, "registers", &a.context.cpu, &b.context.cpu, sizeof a.context.cpu);
    d.value(&a, "cpu clock", a.timing.cycles, b.timing.cycles);
    d.value(&a, "vblank starts", a.timing.vblank_starts, b.timing.vblank_starts);
}

bool compare_one_instruction(u64 frame, const GbaMultiplayerSession& ahead, const GbaMultiplayerSession& single) {
    Differences d(frame, "one instruction per dispatch");
    for (size_t i = 0; i < ahead.instances().size(); ++i) {
        const GbaInstance& a = *ahead.instances()[i];
        const GbaInstance& b = *single.instances()[i];
        compare_common(d, a, b);
        d.stream(a, "device state", gba::save_device_state(*a.bus, *a.ppu), gba::save_device_state(*b.bus, *b.ppu));
    }
    d.stream(*ahead.instances()[0], "link state", ahead.link_state(), single.link_state());
    d.value(nullptr, "session clock", ahead.clock(), single.clock());
    return !d.any();
}

bool compare_interpreted(u64 frame, const GbaMultiplayerSession& ahead, const GbaMultiplayerSession& interp) {
    Differences d(frame, "interpreted");
    for (size_t i = 0; i < ahead.instances().size(); ++i) {
        const GbaInstance& a = *ahead.instances()[i];
        const GbaInstance& b = *interp.instances()[i];
        compare_common(d, a, b);
        const gba::GbaBus& x = *a.bus;
        const gba::GbaBus& y = *b.bus;
        d.bytes(a, "work RAM", x.ewram, y.ewram, sizeof x.ewram);
        d.bytes(a, "internal work RAM", x.iwram, y.iwram, sizeof x.iwram);
        d.bytes(a, "palette", x.palette, y.palette, sizeof x.palette);
        d.bytes(a, "video RAM", x.vram, y.vram, sizeof x.vram);
        d.bytes(a, "object attributes", x.oam, y.oam, sizeof x.oam);
        d.bytes(a, "I/O registers", x.io.regs, y.io.regs, sizeof x.io.regs);
    }
    d.stream(*ahead.instances()[0], "link state", ahead.link_state(), interp.link_state());
    d.value(nullptr, "session clock", ahead.clock(), interp.clock());
    return !d.any();
}

}  // namespace

int main(int argc, char** argv) {
    const SessionOptions o =
        parse_session_options("lookahead_diff", "ROM --bios F [--frames N] [--budget B]", argc, argv, 600);
    if (o.interp || o.lookahead || o.link_check) {
        std::fprintf(stderr, "lookahead_diff: runs every mode itself; takes --frames and --budget only\n");
        return 2;
    }
    std::vector<u8> rom;
    gba::GbaBios bios;
    load_image_and_bios("lookahead_diff", o.rom, o.bios, rom, bios);
    try {
        const vantle::GbaSessionConfig config = two_linked_consoles(gba::sha1(rom.data(), rom.size()).hex());
        GbaMultiplayerSession ahead(config), single(config), interp(config);
        for (GbaMultiplayerSession* s : {&ahead, &single, &interp})
            for (const auto& m : s->instances()) boot_console(*m, rom, bios, s == &interp);
        ahead.lookahead = 1;
        ahead.lookahead_budget = o.budget;
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        runtime_refresh_region_floor();
        const u16 rows[] = {0, 0};
        u64 ahead_dispatches = 0, single_dispatches = 0, ahead_passes = 0;
        for (u64 f = 1; f <= o.frames; ++f) {
            ahead.run_frame(rows);
            single.run_frame(rows);
            interp.run_frame(rows);
            ahead_dispatches += ahead.counts().dispatches;
            ahead_passes += ahead.counts().passes;
            single_dispatches += single.counts().dispatches;
            if (!compare_one_instruction(f, ahead, single) || !compare_interpreted(f, ahead, interp)) return 1;
        }
        std::printf("%llu frames agree; budget %u: %llu dispatches with look-ahead, %llu without "
                    "(%.2f instructions per dispatch), %.2f cycles per pass\n",
                    static_cast<unsigned long long>(o.frames), o.budget, static_cast<unsigned long long>(ahead_dispatches),
                    static_cast<unsigned long long>(single_dispatches),
                    static_cast<double>(single_dispatches) / static_cast<double>(ahead_dispatches),
                    static_cast<double>(ahead.clock()) / static_cast<double>(ahead_passes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lookahead_diff: %s\n", e.what());
        return 1;
    }
    return 0;
}
