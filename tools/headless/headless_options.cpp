/*
 * Turns the command line into an Options value in one left-to-right pass and stops at the first
 * argument it cannot accept, leaving one line in error. Numbers and the two colon-separated
 * requests go through helpers that refuse trailing text and out-of-range values, while file names
 * are stored for the caller to open. Rules that need the whole line are checked after the loop, so
 * --skip-bios-intro may come before --bios.
 */
#include "headless_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantle::headless {

namespace {

// A whole unsigned number in decimal or 0x hexadecimal, nothing else.
bool parse_number(const char* text, u64 max, u64* out) {
    // strtoull would accept a sign and wrap a negative number, turning -1 into
    // 18446744073709551615, so a leading sign is refused first.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    // strtoull reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // A text without digits leaves end at its start, and trailing text such as the k of 12k leaves
    // end short of the terminator.
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// ADDR:WORDS with the whole range below 4 GiB: the words are read upwards from ADDR.
bool parse_memory_request(const std::string& text, MemoryRequest* out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    u64 address = 0, words = 0;
    if (!parse_number(text.substr(0, colon).c_str(), 0xFFFFFFFFull, &address)) return false;
    if (!parse_number(text.substr(colon + 1).c_str(), 4096, &words) || words == 0) return false;
    // The sum is the address of the last byte, worked out in 64 bits so that it cannot wrap:
    // 0xFFFFFFFC:1 ends at 0xFFFFFFFF and passes, 0xFFFFFFFC:2 ends at 0x100000003 and is refused.
    if (address + 4 * words - 1 > 0xFFFFFFFFull) return false;
    *out = {static_cast<u32>(address), static_cast<u32>(words)};
    return true;
}

// FRAME:FILE with a non-empty file name.
bool parse_state_save(const std::string& text, StateSave* out) {
    const std::size_t colon = text.find(':');
    // The first colon ends the frame number, so the file name may hold more of them: 60:a:b saves
    // frame 60 to a:b.
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    if (!parse_number(text.substr(0, colon).c_str(), 0xFFFFFFFFFFFFull, &out->frame)) return false;
    out->path = text.substr(colon + 1);
    return true;
}

}  // namespace

const char* const kUsage =
    "usage: vantle_headless --rom FILE [options]\n"
    "Runs a cartridge image fully interpreted, without a window, then prints what it was asked.\n"
    "  --rom FILE         cartridge image (required)\n"
    "  --bios FILE        16 KiB BIOS image; the console then boots through it (default: start the\n"
    "                     cartridge directly, as after the BIOS intro, with the emulated BIOS calls)\n"
    "  --skip-bios-intro  with --bios: start the cartridge as the BIOS leaves it\n"
    "  --frames N         whole frames to run (default 60)\n"
    "  --dump-png FILE    write the last finished frame as a 240x160 PNG\n"
    "  --dump-wav FILE    write the sound as 16-bit PCM WAV (FILE.2, FILE.3... for later rates)\n"
    "  --print-regs       print the CPU registers at the end\n"
    "  --print-mem A:N    print N words (1-4096) from guest address A at the end (repeatable)\n"
    "  --load-state FILE  load a save state before the first step; --frames counts on from it\n"
    "  --save-state F:FILE  save a state when the picture unit's frame count reaches F (repeatable)\n"
    "  --self-heal        run with no generated code: dispatch misses are bridged, compiled into\n"
    "                     cached overlays (recomp_cache) and run natively; prints first_native_ms=\n"
    "  --help             print this text\n";

std::optional<Options> parse_options(int argc, const char* const* argv, std::string* error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option whose branch below reads argv[++i] must be listed here: the test that follows
        // keeps that read from reaching the null pointer at argv[argc].
        const bool takes_value = arg == "--rom" || arg == "--bios" || arg == "--frames" || arg == "--dump-png" ||
                                 arg == "--dump-wav" || arg == "--print-mem" || arg == "--load-state" ||
                                 arg == "--save-state";
        if (takes_value && i + 1 >= argc) {
            *error = arg + " needs a value";
            return std::nullopt;
        }
        // Help ends the parse at once, so later arguments go unread and a missing --rom is no
        // error.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--rom") {
            options.rom_path = argv[++i];
        } else if (arg == "--bios") {
            options.bios_path = argv[++i];
        } else if (arg == "--frames") {
            if (!parse_number(argv[++i], 100'000'000, &options.frames)) {
                *error = std::string("bad frame count: ") + argv[i];
                return std::nullopt;
            }
        } else if (arg == "--dump-png") {
            options.dump_png = argv[++i];
            // An empty name means no PNG to the caller, so accepting it would drop the picture
            // without a word.
            if (options.dump_png.empty()) {
                *error = "--dump-png needs a file name";
                return std::nullopt;
            }
        } else if (arg == "--dump-wav") {
            options.dump_wav = argv[++i];
        } else if (arg == "--skip-bios-intro") {
            options.skip_bios_intro = true;
        } else if (arg == "--self-heal") {
            options.self_heal = true;
        } else if (arg == "--print-regs") {
            options.print_regs = true;
        } else if (arg == "--print-mem") {
            MemoryRequest request;
            if (!parse_memory_request(argv[++i], &request)) {
                *error = std::string("bad memory request (want ADDR:WORDS, 1-4096 words, not past 0xFFFFFFFF): ") + argv[i];
                return std::nullopt;
            }
            // Repeated requests add up in command-line order, whereas a repeated --rom or --frames
            // keeps its last value.
            options.print_mem.push_back(request);
        } else if (arg == "--load-state") {
            options.load_state = argv[++i];
        } else if (arg == "--save-state") {
            StateSave save;
            if (!parse_state_save(argv[++i], &save)) {
                *error = std::string("bad state save (want FRAME:FILE): ") + argv[i];
                return std::nullopt;
            }
            options.save_states.push_back(save);
        } else {
            *error = "unknown option: " + arg;
            return std::nullopt;
        }
    }
    if (options.rom_path.empty()) {
        *error = "--rom FILE is required";
        return std::nullopt;
    }
    // Without a BIOS image the cartridge starts directly anyway, so the flag would have nothing to
    // skip.
    if (options.skip_bios_intro && options.bios_path.empty()) {
        *error = "--skip-bios-intro needs --bios FILE";
        return std::nullopt;
    }
    return options;
}

}  // namespace vantle::headless
