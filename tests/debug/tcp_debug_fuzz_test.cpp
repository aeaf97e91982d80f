// Seeded random request lines against a live console: every command name, numbers that are
// huge, negative, hexadecimal or strings, arbitrary bytes and long lines. Every reply must be
// one line of valid JSON (strict UTF-8) with a boolean `ok`, nothing may trip the sanitizers,
// and no file name outside the working directory may reach a file callback.
// VANTLE_FUZZ_SECONDS sets how long it runs (30 s by default).
#include <chrono>
#include <cstdlib>
#include <random>

#include "tcp_debug_fixture.h"

namespace {

using tcp_test::Context;
using tcp_test::json;

constexpr const char* kNames[] = {
    "ping",          "run_frames",   "frame",         "step_inst",   "step",       "step_to_vblank", "continue",
    "resume",        "pause",        "run_status",    "read_oam",    "read_pal",   "read_vram",      "read_iwram",
    "read_rom",      "write_mem",    "read_ewram",    "read_io",     "matrix_state", "m4a_dump",     "m4a_detect",
    "set_keyinput",  "set_break_pc", "symbol",        "ppu_state",   "presentation_screenshot",     "screenshot",
    "audio_samples", "audio_cap",    "audio_state",   "audio_trace", "runtime_trace", "cyc_anchor",  "irq_cap",
    "mmio_cap",      "state_hash",   "registers",     "counters",    "misses",     "savestate_save", "fp_save",
    "savestate_load", "quit",        "emu_x",
};

constexpr const char* kKeys[] = {"n",   "keyinput", "addr",  "len",   "hex",  "value", "path",
                                 "max", "count",    "samples", "start", "hits", "pc",    "frame"};

constexpr const char* kValues[] = {
    "0",          "1",           "-1",         "0x",          "0xFFFFFFFF",   "0xFFFFFFFFFFFFFFFF", "18446744073709551616",
    "99999999999999999999999",   "1000001",    "\"\"",        "\"0x10\"",     "true",               "null",
    "\"zz\"",     "\"abc\"",     "\"0102\"",   "\"../x\"",    "\"/tmp/x\"",   "\"a\\\"b\"",         "\"a\\\\b\"",
    "\"states/a.state\"",        "0x02000000", "0x0203FFFF",  "0x07000000",   "0x08000000",         "1024",
    "262144",     "16384",       "65536",      "4096",        "\"\xff\xfe\"", "[1,2]",              "{}",
};

std::string random_line(std::mt19937_64& random) {
    const auto pick = [&random](auto& table) { return table[random() % std::size(table)]; };
    std::string line = "{";
    const int members = static_cast<int>(random() % 5);
    line += "\"cmd\":\"" + std::string(pick(kNames)) + "\"";
    for (int i = 0; i < members; ++i) {
        line += ",\"" + std::string(pick(kKeys)) + "\":" + pick(kValues);
    }
    line += "}";
    switch (random() % 8) {
        case 0: {  // arbitrary bytes somewhere
            const std::size_t at = random() % (line.size() + 1);
            std::string noise(random() % 12, '\0');
            for (char& c : noise) c = static_cast<char>(random() % 256);
            line.insert(at, noise);
            break;
        }
        case 1:  // cut anywhere
            line.resize(random() % (line.size() + 1));
            break;
        case 2:  // a long hex run
            line += ",\"hex\":\"" + std::string((random() % 3000) * 2, 'a') + "\"";
            break;
        case 3:  // a long line of digits
            line += std::string(random() % 20000, '9');
            break;
        default: break;
    }
    std::erase(line, '\n');  // the server never hands a newline to dispatch
    return line;
}

bool path_is_inside(const std::string& path) {
    return !path.empty() && path.front() != '/' && path.find("..") == std::string::npos;
}

TEST(TcpDebugFuzz, EveryReplyIsOneJsonObject) {
    REQUIRE_OPEN_BIOS();
    tcp_test::LiveConsole live("busy_state");
    live.machine.console().run_frames(5);
    Context& context = live.context;
    // Cheap stand-ins for the callbacks that run frames or write files.
    u64 frames = 0;
    context.sync_frames = &frames;
    context.step = [&frames] { return ++frames % 7 != 0; };
    context.step_inst = [] { return true; };
    std::vector<std::string> paths;
    context.savestate_save = [&paths](const std::string& path, std::string& error) {
        paths.push_back(path);
        error = "disk \"full\"\n";
        return false;
    };
    context.savestate_load = [&paths](const std::string& path, std::string&) {
        paths.push_back(path);
        return true;
    };
    context.fp_save = [&paths](const std::string& path) {
        paths.push_back(path);
        return 0u;
    };
    context.misses_query = [] { return std::string(R"({"ok":true,"misses":[]})"); };
    context.run_status = [] { return std::string(R"({"ok":true,"run":"paused","parked":true})"); };

    const char* env = std::getenv("VANTLE_FUZZ_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 30.0;
    std::mt19937_64 random(20261219);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    u64 lines = 0;
    while (std::chrono::steady_clock::now() < stop) {
        const std::string line = random_line(random);
        std::string reply;
        bool quit = false;
        vantle::debug::dispatch(context, line, reply, quit);
        ++lines;
        ASSERT_EQ(reply.find('\n'), std::string::npos) << line;
        const json value = json::parse(reply, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << "line: " << line << "\nreply: " << reply.substr(0, 400);
        ASSERT_TRUE(value.is_object() && value.contains("ok") && value["ok"].is_boolean()) << reply.substr(0, 400);
    }
    g_runtime_break_pc = 0;
    for (const std::string& path : paths) EXPECT_TRUE(path_is_inside(path)) << path;
    EXPECT_GT(lines, 100u);
}

}  // namespace
