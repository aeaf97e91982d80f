// Loads the paired checkpoint a netplay match of the link program wrote into a session and
// compares it with a local two-console run of the same rows: each seat's input script delayed by
// the match's input delay (neutral rows before), each player's save in its console, the session
// built by the run function's own start. Both consoles' registers, cycle counts, memories, I/O
// registers and save memory must be equal. Then each seat's script alone must change both
// consoles from a run without keys, so the check cannot pass on a program that ignores keys.
//
//   netplay_pair_check PAIRED ROM BIOS DELAY SAVE0 SCRIPT0 SAVE1 SCRIPT1 [--from START] [--equal-only]
//
// --from: the match resumed from the paired file START, so the local run starts from its state.
// --equal-only: without the runs of one seat's keys (a long match's check stays one run long).
//
// Exit status 0 when everything holds, 1 when something differs, 2 on a setup error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/file_read.h"
#include "gba/digest.h"
#include "multiplayer/checkpoint_archive.h"
#include "multiplayer/netplay_run_rows.h"
#include "multiplayer/netplay_run_start.h"
#include "runtime/runtime.h"
#include "session_boot.h"

namespace {

using vantle::GbaInstance;
using vantle::GbaMultiplayerSession;

constexpr u32 kSeats = 2;

struct Setup {
    std::string paired;
    std::vector<u8> rom;
    gba::GbaBios bios;
    u32 delay = 0;
    std::string saves[kSeats];
    vantle::GbaNetplayScript scripts[kSeats] = {vantle::GbaNetplayScript({}), vantle::GbaNetplayScript({})};
    std::string identity;
    vantle::GbaConfirmedCheckpoint checkpoint;
    std::vector<u8> start;  // a resumed match's starting state; empty: a fresh start
};

[[noreturn]] void setup_error(const std::string& message) {
    std::fprintf(stderr, "netplay_pair_check: %s\n", message.c_str());
    std::exit(2);
}

// The identity text the archive was written with (after the magic and version words).
std::string archive_identity(const std::string& path) {
    std::vector<u8> bytes;
    if (fileio::read_whole_file(path, bytes) != fileio::ReadResult::Ok) setup_error("cannot read " + path);
    u32 length = 0;
    if (bytes.size() < 12) setup_error("truncated archive " + path);
    std::memcpy(&length, bytes.data() + 8, 4);
    if (bytes.size() - 12 < length) setup_error("truncated archive " + path);
    return std::string(reinterpret_cast<const char*>(bytes.data() + 12), length);
}

// A session as the run function starts one for seat 0, with seat 1's save loaded as well.
std::unique_ptr<GbaMultiplayerSession> started_session(const Setup& s) {
    static const std::regex shape("gba-cable/1:(.+):([0-9a-f]{64}):[0-9a-f]{40}:[0-9a-f]{40}:1:32768:0:1:native-lle");
    std::smatch m;
    if (!std::regex_match(s.identity, m, shape)) setup_error("not a two-seat SRAM cable match: " + s.identity);
    std::shared_ptr<vantle::GbaNetplayLaunch> launch =
        vantle::make_gba_netplay_launch(m[1].str(), m[2].str(), std::string(64, '0'), nullptr);
    launch->enabled = true;
    launch->session = 7;
    launch->bind = "127.0.0.1:1";
    launch->checkpoint_path = s.paired;
    vantle::GbaNetplayBoot boot;
    boot.bios = &s.bios;
    boot.rom = &s.rom;
    boot.rom_sha1 = gba::sha1(s.rom.data(), s.rom.size()).hex();
    boot.save_type = 1;
    boot.save_size = 32768;
    boot.save_path = s.saves[0];
    boot.expected_bios_sha1 = s.bios.sha1_hex;
    if (vantle::gba_netplay_identity_text(*launch, boot) != s.identity)
        setup_error("the archive's identity is not this ROM's and BIOS's: " + s.identity);
    vantle::GbaNetplayRunStart start = vantle::gba_start_netplay_run(*launch, boot, "");
    vantle::gba_load_netplay_player_save(start.session->input_machine(1), boot.save_type, s.saves[1]);
    return std::move(start.session);
}

// Runs to the checkpoint's tick with the scripts of the seats in `scripted` (the others neutral).
std::unique_ptr<GbaMultiplayerSession> local_run(const Setup& s, const bool (&scripted)[kSeats]) {
    std::unique_ptr<GbaMultiplayerSession> session = started_session(s);
    std::string error;
    if (!s.start.empty() && !session->load_state(s.start, &error)) setup_error("the session refuses the start: " + error);
    std::vector<u16> row(kSeats, 0);
    for (u32 t = 0; t < s.checkpoint.tick; ++t) {
        for (u32 seat = 0; seat < kSeats; ++seat)
            row[seat] = scripted[seat] && t >= s.delay ? s.scripts[seat].keys(t - s.delay, 0) : u16{0};
        session->run_frame(row);
        session->discard_audio_output();
    }
    return session;
}

struct Part {
    const char* name;
    std::vector<u8> bytes;
};

std::vector<Part> parts_of(const GbaInstance& m) {
    const gba::GbaBus& bus = *m.bus;
    const auto bytes = [](const void* p, std::size_t n) {
        const auto* b = static_cast<const u8*>(p);
        return std::vector<u8>(b, b + n);
    };
    return {
        {"registers", bytes(&m.context.cpu, sizeof m.context.cpu)},
        {"cycles", bytes(&m.timing.cycles, sizeof m.timing.cycles)},
        {"ewram", bytes(bus.ewram, sizeof bus.ewram)},
        {"iwram", bytes(bus.iwram, sizeof bus.iwram)},
        {"palette", bytes(bus.palette, sizeof bus.palette)},
        {"vram", bytes(bus.vram, sizeof bus.vram)},
        {"oam", bytes(bus.oam, sizeof bus.oam)},
        {"io", bytes(bus.io.regs, sizeof bus.io.regs)},
        {"save", bus.save.sram_bytes()},
    };
}

// The parts of every console that differ, as "console0 ewram" ...
std::vector<std::string> differences(const GbaMultiplayerSession& a, const GbaMultiplayerSession& b) {
    std::vector<std::string> out;
    for (u32 id = 0; id < kSeats; ++id) {
        const std::vector<Part> pa = parts_of(a.machine(id));
        const std::vector<Part> pb = parts_of(b.machine(id));
        for (std::size_t i = 0; i < pa.size(); ++i)
            if (pa[i].bytes != pb[i].bytes) out.push_back("console" + std::to_string(id) + " " + pa[i].name);
    }
    return out;
}

// The program's play words of one console in both sessions.
void print_play(u32 id, const GbaMultiplayerSession& paired, const GbaMultiplayerSession& local) {
    for (const GbaMultiplayerSession* s : {&paired, &local}) {
        u32 w[3];
        std::memcpy(w, s->machine(id).bus->ewram + 0x200, sizeof w);
        std::printf("console%u %s: frames %u state %08X keys %03X\n", id, s == &paired ? "paired" : "local ", w[0], w[1], w[2]);
    }
}

bool changed(const GbaMultiplayerSession& neutral, const GbaMultiplayerSession& keyed, u32 console) {
    return std::memcmp(neutral.machine(console).bus->ewram, keyed.machine(console).bus->ewram,
                       sizeof neutral.machine(console).bus->ewram) != 0 &&
           neutral.machine(console).bus->save.sram_bytes() != keyed.machine(console).bus->save.sram_bytes();
}

}  // namespace

int main(int argc, char** argv) {
    const char* from = nullptr;
    bool equal_only = false;
    for (int i = 9; i < argc; ++i) {
        if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) from = argv[++i];
        else if (std::strcmp(argv[i], "--equal-only") == 0) equal_only = true;
        else argc = 0;
    }
    if (argc < 9)
        setup_error("usage: netplay_pair_check PAIRED ROM BIOS DELAY SAVE0 SCRIPT0 SAVE1 SCRIPT1 [--from START] [--equal-only]");
    Setup s;
    s.paired = argv[1];
    load_image_and_bios("netplay_pair_check", argv[2], argv[3], s.rom, s.bios);
    s.delay = static_cast<u32>(std::strtoul(argv[4], nullptr, 10));
    for (u32 seat = 0; seat < kSeats; ++seat) {
        s.saves[seat] = argv[5 + 2 * seat];
        s.scripts[seat] = vantle::GbaNetplayScript(vantle::read_netplay_script(argv[6 + 2 * seat]));
    }
    s.identity = archive_identity(s.paired);
    std::string error;
    if (!vantle::gba_load_checkpoint_archive(s.paired, s.identity, s.checkpoint, &error)) setup_error(error);
    if (from) {
        vantle::GbaConfirmedCheckpoint start;
        if (!vantle::gba_load_checkpoint_archive(from, s.identity, start, &error)) setup_error(error);
        s.start = std::move(start.state);
    }
    try {
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        std::unique_ptr<GbaMultiplayerSession> paired = started_session(s);
        if (!paired->load_state(s.checkpoint.state, &error)) setup_error("the session refuses the paired state: " + error);

        const std::unique_ptr<GbaMultiplayerSession> both = local_run(s, {true, true});
        const std::vector<std::string> diff = differences(*paired, *both);
        std::printf("tick %u: ", s.checkpoint.tick);
        if (diff.empty()) std::printf("the paired state equals the local run\n");
        for (const std::string& d : diff) std::printf("%s differs; ", d.c_str());
        if (!diff.empty()) {
            std::printf("\n");
            for (u32 id = 0; id < kSeats; ++id) print_play(id, *paired, *both);
        }

        bool reached = true;
        const std::unique_ptr<GbaMultiplayerSession> neutral = equal_only ? nullptr : local_run(s, {false, false});
        for (u32 seat = 0; seat < kSeats && !equal_only; ++seat) {
            bool only[kSeats] = {};
            only[seat] = true;
            const std::unique_ptr<GbaMultiplayerSession> one = local_run(s, only);
            for (u32 console = 0; console < kSeats; ++console) {
                const bool c = changed(*neutral, *one, console);
                std::printf("seat %u's keys %s console%u's memory and save\n", seat, c ? "change" : "DO NOT change", console);
                reached = reached && c;
            }
        }
        return diff.empty() && reached ? 0 : 1;
    } catch (const std::exception& e) {
        setup_error(e.what());
    }
}
