// One console for the headless runner: the bus and picture unit wired together, booted
// through the BIOS reset vector or straight into the cartridge, and stepped frame after frame
// by the game session's own guest step.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "session/session.h"

namespace vantle::headless {

// How a step runs guest code: forced interpretation, one dispatch at the guest pc with no
// generated code, so that every function goes through the self-heal layer, or one dispatch
// into the generated code linked into the program (the force-interpret hook still answers
// first, as in the session's step).
enum class Stepping { interpreted, self_heal, native };

class Console {
public:
    // `bios` may be null: the cartridge then starts directly, as after the BIOS intro, with the
    // emulated BIOS calls. `skip_bios_intro` starts the cartridge that way with a BIOS image.
    Console(const std::vector<u8>& rom, const gba::GbaBios* bios, bool skip_bios_intro = false,
            Stepping stepping = Stepping::interpreted);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Runs until `frames` whole frames have passed; returns the frames run.
    u64 run_frames(u64 frames);
    // One step as the session takes it (a run of guest code up to a yield, or halted time).
    void step();

    gba::GbaBus& bus() { return *session_.bus; }
    // Steps run so far; a save state records it and a load sets it back.
    u64& step_count() { return session_.loop.steps_taken; }
    gba::GbaPpu& ppu() { return *session_.ppu; }
    // Self-heal stepping: when the first native call into a healed function was seen.
    std::optional<std::chrono::steady_clock::time_point> first_native() const { return first_native_; }

private:

    // Holds the bus and picture unit; the runner uses only its console and loop state.
    session::Session session_;
    Stepping stepping_;
    std::optional<std::chrono::steady_clock::time_point> first_native_;
};

inline u32 peek32(gba::GbaBus& bus, u32 address) { return bus.read32(address & ~3u); }

}  // namespace vantle::headless
