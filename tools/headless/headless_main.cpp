// vantle_headless: runs one console around a cartridge image (and optionally a BIOS image)
// fully interpreted, without a window, as fast as it can, then prints what was asked. The
// test suite runs whole programs through it.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug/mod_state_registry.h"
#include "debug/save_state.h"
#include "gba/bios.h"
#include "gba/bus.h"
#include "gba/cart_header.h"
#include "gba/digest.h"
#include "gba/ppu.h"
#include "headless_console.h"
#include "headless_options.h"
#include "self_heal_session.h"
#include "wav_dump.h"
#include "runtime/frame_dumps.h"
#include "runtime/runtime.h"
#include "selfheal/overlay_source.h"

namespace {

using vantle::headless::Options;

constexpr u64 kMinRomBytes = 192;
constexpr u64 kMaxRomBytes = 64ull << 20;

int fail(const std::string& message) {
    std::fprintf(stderr, "vantle_headless: %s\n", message.c_str());
    return 1;
}

// Reads the cartridge, refusing anything but a regular file of a plausible size before any
// byte is read.
bool read_rom(const std::string& path, std::vector<u8>* out, std::string* error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        *error = "cannot open ROM: " + path;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "ROM is not a regular file: " + path;
        return false;
    }
    const u64 size = static_cast<u64>(info.st_size);
    if (size < kMinRomBytes || size > kMaxRomBytes) {
        *error = "invalid ROM size: " + std::to_string(size) + " bytes (want 192 to 67108864)";
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot read ROM " + path + ": " + std::strerror(errno);
        return false;
    }
    out->resize(size);
    errno = 0;
    const std::size_t got = std::fread(out->data(), 1, size, in);
    const int reason = std::ferror(in) != 0 ? errno : 0;
    std::fclose(in);
    if (got != size) {
        *error = "cannot read ROM " + path + ": " +
                 (reason != 0 ? std::string(std::strerror(reason))
                              : "the file ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
        return false;
    }
    return true;
}

void print_results(const Options& options, gba::GbaBus& bus, const gba::GbaPpu& ppu, u64 frames,
                   double seconds) {
    const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
    std::printf("frames=%llu cycles=%llu seconds=%.3f fps=%.1f\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(g_runtime_cycles), seconds, fps);
    const u8* frame = ppu.latched_framebuffer();
    std::printf("frame_sha1=%s\n", gba::sha1(frame, 240 * 160 * 3).hex().c_str());
    if (options.print_regs) {
        for (int r = 0; r < 16; ++r) std::printf("r%d=0x%08x ", r, g_cpu.R[r]);
        std::printf("cpsr=0x%08x\n", g_cpu.cpsr);
    }
    for (const auto& request : options.print_mem) {
        std::printf("mem 0x%08x:", request.address);
        for (u32 k = 0; k < request.words; ++k) std::printf(" 0x%08x", vantle::headless::peek32(bus, request.address + 4 * k));
        std::printf("\n");
    }
}

// The runner's session counters for the save-state container: its steps, the guest clock and
// the picture unit's frame count, with the cartridge's SHA-1 as the ROM identity.
class StateSession {
public:
    StateSession(vantle::headless::Console& console, const std::string& rom_sha1)
        : console_(console), rom_sha1_(rom_sha1) {}

    bool save(const std::string& path, std::string* error) {
        cycles_ = g_runtime_cycles;
        frames_ = console_.ppu().frame_counter;
        return vantle::debug::save_state(path.c_str(), context(), error);
    }
    bool load(const std::string& path, std::string* error) {
        return vantle::debug::load_state(path.c_str(), context(), error);
    }

private:
    vantle::debug::SnapshotContext context() {
        return {&console_.bus(), &console_.ppu(), rom_sha1_.c_str(), nullptr, &console_.step_count(), &cycles_,
                &frames_, &vantle::debug::global_mod_state_registry()};
    }

    vantle::headless::Console& console_;
    std::string rom_sha1_;
    u64 cycles_ = 0;
    u64 frames_ = 0;
};

// Saves every requested state whose frame the picture unit has just reached.
bool save_due_states(const Options& options, StateSession& session, u64 frame, std::string* error) {
    for (const auto& request : options.save_states) {
        if (request.frame == frame && !session.save(request.path, error)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = vantle::headless::parse_options(argc, argv, &error);
    if (!options) return fail(error);
    if (options->help) {
        std::fputs(vantle::headless::kUsage, stdout);
        return 0;
    }

    std::vector<u8> rom;
    if (!read_rom(options->rom_path, &rom, &error)) return fail(error);
    const gba::RomHeader header = gba::parse_rom(rom.data(), rom.size());
    if (!header.valid) return fail("invalid ROM header: " + header.error);

    auto bios = std::make_unique<gba::GbaBios>();
    if (!options->bios_path.empty() && !bios->load_from_file(options->bios_path, "", &error))
        return fail("cannot load the BIOS image: " + error);

    const std::string rom_sha1 = gba::sha1(rom.data(), rom.size()).hex();
    std::optional<vantle::headless::SelfHealSession> healing;
    if (options->self_heal) {
        // Without the function-body emitter no overlay source exists, and a cartridge with no
        // generated code would only run to the bridge's runaway stop in its main loop.
        if (!vantle::overlay_body_emitter_installed())
            return fail("--self-heal needs the overlay body emitter, which this build does not have");
        healing.emplace(header, rom_sha1);
    }
    const gba::GbaBios* console_bios = options->bios_path.empty() ? nullptr : bios.get();
    vantle::headless::Console console(rom, console_bios, options->skip_bios_intro,
                                      options->self_heal ? vantle::headless::Stepping::self_heal
                                                         : vantle::headless::Stepping::interpreted);
    // The time to the first native call counts the overlay compiler's start and warm load.
    const auto boot = std::chrono::steady_clock::now();
    if (healing) healing->start(console_bios);
    StateSession session(console, rom_sha1);
    if (!options->load_state.empty() || !options->save_states.empty()) {
        // The clock's reading is part of a state: a fixed epoch makes two runs that reach the
        // same moment write the same bytes.
        gba::GbaRtc& rtc = console.bus().rtc;
        rtc.epoch_fixed = true;
        rtc.epoch_seconds = 0;
        if (rtc.seeded) rtc.seed_boot_time();
    }
    if (!options->load_state.empty() && !session.load(options->load_state, &error)) return fail(error);
    if (!save_due_states(*options, session, console.ppu().frame_counter, &error)) return fail(error);
    const auto start = std::chrono::steady_clock::now();
    u64 frames = 0;
    if (options->dump_wav.empty() && options->save_states.empty()) {
        frames = console.run_frames(options->frames);
    } else {
        // Frame by frame: the sound ring holds a few frames' worth and must be drained after
        // every frame, and states are saved at the frames asked for.
        std::optional<vantle::headless::WavDump> wav;
        if (!options->dump_wav.empty()) wav.emplace(options->dump_wav);
        while (frames < options->frames) {
            frames += console.run_frames(1);
            if (wav && !wav->drain(console.bus().audio, &error)) return fail(error);
            if (!save_due_states(*options, session, console.ppu().frame_counter, &error)) return fail(error);
        }
        if (wav) {
            if (!wav->drain(console.bus().audio, &error) || !wav->finish(console.bus().audio, &error)) return fail(error);
            for (const auto& file : wav->files()) {
                std::printf("wav=%s rate=%u frames=%llu\n", file.name.c_str(), file.rate,
                            static_cast<unsigned long long>(file.frames));
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!options->dump_png.empty()) {
        errno = 0;
        if (!vantle::write_png(options->dump_png, console.ppu().latched_framebuffer(), 240, 160)) {
            const char* why = errno != 0 ? std::strerror(errno) : "write error";
            return fail("cannot write PNG " + options->dump_png + ": " + why);
        }
    }
    print_results(*options, console.bus(), console.ppu(), frames, seconds);
    if (healing) {
        if (const auto first = console.first_native()) {
            std::printf("first_native_ms=%.1f\n", std::chrono::duration<double, std::milli>(*first - boot).count());
        } else {
            std::printf("first_native_ms=none\n");
        }
        healing->finish();
    }
    return 0;
}
