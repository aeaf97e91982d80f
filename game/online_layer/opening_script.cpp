// The opening script both players' match processes play: the game's own menus driven into the
// multiplayer mode the host chose, one press per line.
#include <string>

#include "online_layer/launch.h"

namespace qel::online {
namespace {

constexpr u32 kA = 1, kStart = 8, kRight = 16, kLeft = 32, kUp = 64, kDown = 128;

struct Presser {
    std::vector<ScriptPress>& presses;
    u32 at;
    void press(u32 keys, u32 gap) {
        presses.push_back({at, at + 5, keys});
        at += gap + 6;
    }
};

}  // namespace

std::vector<ScriptPress> opening_presses(int seat, int mode, const Mode* chosen, const u8* values) {
    std::vector<ScriptPress> presses;
    Presser p{presses, 1500};
    p.press(kStart, 120);
    p.press(kDown, 60);
    p.press(kDown, 60);
    p.press(kDown, 60);
    p.press(kA, 100);
    p.press(kA, 400);
    if (seat != 0) return presses;
    for (int i = 0; i < mode; ++i) p.press(kDown, 20);
    p.press(kA, 200);
    const std::size_t settings = chosen != nullptr ? chosen->settings.size() : 0;
    for (std::size_t k = 0; k < settings; ++k) {
        p.press(kDown, 16);
        const u32 n = static_cast<u32>(chosen->settings[k].options.size());
        for (u32 i = 1; i < n; ++i) p.press(kLeft, 14);
        // The index shown is the value modulo the option count; more presses would wrap past it.
        const u32 v = n > 0 && k < 8 ? values[k] % n : 0;
        for (u32 i = 0; i < v; ++i) p.press(kRight, 14);
    }
    // A mode without settings starts with the A that chose it; otherwise back up and confirm.
    if (settings == 0) return presses;
    for (std::size_t k = 0; k < settings; ++k) p.press(kUp, 16);
    p.press(kA, 100);
    return presses;
}

std::string opening_script(int mode, const Mode* chosen, const u8* values) {
    std::string text;
    for (int seat = 0; seat < 2; ++seat)
        for (const ScriptPress& press : opening_presses(seat, mode, chosen, values))
            text += std::to_string(seat) + " " + std::to_string(press.first) + " " + std::to_string(press.last) + " " +
                    std::to_string(press.keys) + "\n";
    return text;
}

u32 match_id_for(u64 now, u16 room) {
    return (static_cast<u32>(now * 0x9E3779B1ull) ^ (static_cast<u32>(room) << 16)) | 1u;
}

}  // namespace qel::online
