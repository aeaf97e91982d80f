// KEYINPUT from its two halves: the host's keys (window, gamepad) and the keys the game
// layer synthesizes. Both are active low, so a key reads pressed when either half presses it;
// while the host half is blocked (the online menu owns the input) only the synthesized half
// counts.
#include "gba/io.h"

namespace gba {

namespace {
constexpr u32 kKeyinput = 0x130;
constexpr u16 kKeyMask = 0x3FF;
}  // namespace

void GbaIo::set_keyinput(u16 keys) {
    host_keys = keys & kKeyMask;
    refresh_keyinput();
}

void GbaIo::set_synthesized_keyinput(u16 keys) {
    synth_keys = keys & kKeyMask;
    refresh_keyinput();
}

void GbaIo::set_host_keys_blocked(bool blocked) {
    host_keys_blocked = blocked;
    refresh_keyinput();
}

void GbaIo::refresh_keyinput() {
    const u16 keys = host_keys_blocked ? synth_keys : static_cast<u16>(host_keys & synth_keys);
    store16(kKeyinput, keys);
}

}  // namespace gba
