// The sound unit's side of the MP2K shadow mixer: arming it for a cartridge, the player's
// switch, the driver-entry hook and the summary line. The shadow runs only at 65,536 Hz;
// at any other rate it is dormant and its counters stand still.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gba/audio.h"

namespace gba {

namespace {

void announce(const char* how) { std::fprintf(stderr, "[audio] MP2K shadow mixer %s by the player\n", how); }

}  // namespace

void GbaAudio::configure_shadow(const std::vector<Mp2kSig>& sigs, const u8* rom, u64 rom_size, const u8* ewram,
                                u64 ewram_size, const u8* iwram, u64 iwram_size, bool requested) {
    shadow_view = MemView{rom, rom_size, ewram, ewram_size, iwram, iwram_size};
    shadow_sigs = sigs;
    shadow.init(shadow_sigs);
    shadow_clock = 0;
    const bool found = shadow.driver_count != 0;
    if (const char* env = std::getenv("VANTLE_AUDIO_SHADOW")) {
        shadow_armed = std::strcmp(env, "0") != 0 && found;
    } else {
        shadow_armed = found && requested;
    }
    if (shadow_armed) {
        std::fprintf(stderr,
                     "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n");
    }
}

void GbaAudio::set_shadow_enabled(bool on) {
    if (shadow.driver_count == 0 || on == shadow_armed) return;
    if (!on) {
        shadow_armed = false;
        announce("off");
        return;
    }
    // Switching back on starts from scratch: idle voices, a fresh verifier, no reverb tail.
    shadow = Mp2kShadow{};
    shadow.init(shadow_sigs);
    shadow_clock = 0;
    shadow_armed = true;
    announce("ARMED");
}

u32 GbaAudio::shadow_hook_pcs(u32* out, u32 max) const {
    u32 n = 0;
    for (const Mp2kSig& sig : shadow_sigs) {
        if (n == max) break;
        out[n++] = sig.entry & ~1u;
    }
    return n;
}

void GbaAudio::shadow_driver_tick(u32 pc, bool thumb) {
    if (!shadow_armed || !shadow_rate()) return;
    shadow.frame_hook(shadow_view, shadow_clock, pc | (thumb ? 1u : 0u));
}

void GbaAudio::log_shadow_summary(const char* tag) const {
    if (shadow.driver_count == 0 || shadow_armed_samples == 0) return;
    const double rate = static_cast<double>(kClockHz / static_cast<s32>(sample_period));
    std::fprintf(stderr,
                 "[audio] MP2K shadow (%s): live %.1f%% of %.1f s, driver ticks %llu (stale %llu), reverts %llu, "
                 "unsupported waves %llu\n",
                 tag, 100.0 * static_cast<double>(shadow_live_samples) / static_cast<double>(shadow_armed_samples),
                 static_cast<double>(shadow_armed_samples) / rate, static_cast<unsigned long long>(shadow.driver_ticks),
                 static_cast<unsigned long long>(shadow.stale_ticks),
                 static_cast<unsigned long long>(shadow.verifier.reverts),
                 static_cast<unsigned long long>(shadow.unsupported_waves));
}

}  // namespace gba
