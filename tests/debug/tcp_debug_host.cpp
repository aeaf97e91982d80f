// A stand-in session for the Python client tests: one console of the headless runner served
// over the debug protocol on the main thread. Everything runs on that thread (the guest runs
// only inside the stepping commands), so resume and pause just record the state they report.
//
//   tcp_debug_host --rom FILE --bios FILE --port P [--dump-png FILE]
//
// At "quit" it writes the latched picture to the PNG file and exits 0; a port that cannot be
// listened on exits 1.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "debug/save_state.h"
#include "debug/tcp_debug_server.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "headless_console.h"
#include "runtime/frame_dumps.h"
#include "runtime/runtime.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error, and main relies on that
// to detect an unreadable cartridge.
std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Port 0 stands for "not given", so parse needs no separate flag for it.
struct Options {
    std::string rom, bios, png;
    int port = 0;
};

// Arguments are taken in pairs, so the loop stops before a last flag that has no value. An unknown
// flag fails at once. atoi turns text such as "abc" into 0, which the final test then refuses like
// a missing port.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rom") options.rom = argv[i + 1];
        else if (flag == "--bios") options.bios = argv[i + 1];
        else if (flag == "--dump-png") options.png = argv[i + 1];
        else if (flag == "--port") options.port = std::atoi(argv[i + 1]);
        else return false;
    }
    return !options.rom.empty() && !options.bios.empty() && options.port != 0;
}

}  // namespace

// Exit status 2 means bad arguments or unreadable input files, 1 means the port or the picture
// failed, and 0 follows a normal quit.
int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: tcp_debug_host --rom FILE --bios FILE --port P [--dump-png FILE]\n");
        return 2;
    }
    const std::vector<u8> rom = read_file(options.rom);
    gba::GbaBios bios;
    std::string error;
    // An empty cartridge short-circuits the BIOS load, so the message then ends with an empty
    // error text.
    if (rom.empty() || !bios.load_from_file(options.bios, "", &error)) {
        std::fprintf(stderr, "tcp_debug_host: cannot read the cartridge or the BIOS %s\n", error.c_str());
        return 2;
    }
    vantle::headless::Console console(rom, &bios);
    const std::string rom_sha1 = gba::sha1(rom.data(), rom.size()).hex();
    u64 cycles = 0;
    u64 frames = 0;
    // Built anew for each save or load, because the frame count has to be copied from the PPU
    // first. The result holds pointers to locals of main, which outlive the server's run.
    const auto snapshot = [&] {
        frames = console.ppu().frame_counter;
        return vantle::debug::SnapshotContext{&console.bus(), &console.ppu(), rom_sha1.c_str(), nullptr,
                                              &console.step_count(), &cycles, &frames, nullptr};
    };
    u32 last_step_cycles = 0;
    bool running = false;

    vantle::debug::TcpDebugServer::Context context;
    context.cpu = &g_cpu;
    context.bus = &console.bus();
    context.ppu = &console.ppu();
    context.step = [&console] { return console.run_frames(1) == 1; };
    // The cost of one instruction is the difference of the global cycle counter: 1000 before and
    // 1003 after gives 3. The step count is raised by hand here, on the same counter that
    // context.steps points to.
    context.step_inst = [&] {
        const u64 before = g_runtime_cycles;
        runtime_force_interp_step();
        last_step_cycles = static_cast<u32>(g_runtime_cycles - before);
        ++console.step_count();
        return true;
    };
    context.savestate_save = [&](const std::string& path, std::string& message) {
        return vantle::debug::save_state(path.c_str(), snapshot(), &message);
    };
    context.savestate_load = [&](const std::string& path, std::string& message) {
        return vantle::debug::load_state(path.c_str(), snapshot(), &message);
    };
    context.fp_save = [](const std::string& path) { return runtime_fp_save_file(path.c_str()); };
    context.trace_copy = [](RuntimeTraceEvent* out, u32 max) { return runtime_trace_copy_recent(out, max); };
    context.irq_entries = &g_runtime_irq_entries;
    context.steps = &console.step_count();
    context.cycles_elapsed = &g_runtime_cycles;
    context.last_step_cycles = &last_step_cycles;
    // Only the flag changes; run_status is its one reader.
    context.resume = [&running] { running = true; };
    context.pause = [&running] { running = false; };
    context.run_status = [&] {
        // The longest reply, with "running" and both counters at 20 digits, is 146 characters, so
        // it fits with its terminator. A new field has to be counted against this size, since
        // snprintf would cut the JSON short.
        char text[192];
        std::snprintf(text, sizeof text,
                      "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"cpsr\":\"0x%08X\",\"frame\":%llu,"
                      "\"vblank_starts\":%llu}",
                      running ? "running" : "paused", running ? "false" : "true", g_cpu.R[15], g_cpu.cpsr,
                      static_cast<unsigned long long>(console.ppu().frame_counter),
                      static_cast<unsigned long long>(g_runtime_vblank_starts));
        return std::string(text);
    };
    // The work can be called directly because no other thread touches the console. It has finished
    // by the time true is returned.
    context.with_console = [](const std::function<void()>& work, std::string&) {
        work();
        return true;
    };

    vantle::debug::TcpDebugServer server;
    if (!server.run(options.port, context)) return 1;
    // Written only after the server has returned, so the picture reflects every command of the
    // session.
    if (!options.png.empty() &&
        !vantle::write_png(options.png, console.ppu().latched_framebuffer(), console.ppu().frame_width(),
                           console.ppu().frame_height())) {
        std::fprintf(stderr, "tcp_debug_host: cannot write %s: %s\n", options.png.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
