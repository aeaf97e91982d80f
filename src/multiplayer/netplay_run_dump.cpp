/*
 * Writes one numbered set of snapshot files per call: up to two pictures through a shared PPM
 * writer, then one raw memory file for each console in the session. The number is part of every
 * name, so sets from different calls do not overwrite each other under one prefix.
 */
#include "multiplayer/netplay_run_dump.h"

#include <cstdio>
#include <vector>

namespace vantle {

namespace {

// Expects tightly packed rows of three bytes a pixel. The size is widened before multiplying so it
// is not computed in 32 bits.
void write_ppm(const std::string& path, const u8* rgb, u32 width, u32 height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%u %u\n255\n", width, height);
    std::fwrite(rgb, 1, static_cast<std::size_t>(width) * height * 3, f);
    std::fclose(f);
}

}  // namespace

void gba_write_netplay_dump(const std::string& prefix, u64 n, const u8* pixels, u32 width, u32 height,
                            const u32* game, u32 game_width, u32 game_height, GbaMultiplayerSession& session) {
    const std::string base = prefix + "_" + std::to_string(n);
    if (pixels != nullptr) write_ppm(base + ".ppm", pixels, width, height);
    if (game != nullptr) {
        std::vector<u8> rgb(static_cast<std::size_t>(game_width) * game_height * 3);
        for (std::size_t i = 0; i < static_cast<std::size_t>(game_width) * game_height; ++i) {
            // Drops the top byte: 0xFF123456 is written as 12 34 56.
            rgb[i * 3] = static_cast<u8>(game[i] >> 16);
            rgb[i * 3 + 1] = static_cast<u8>(game[i] >> 8);
            rgb[i * 3 + 2] = static_cast<u8>(game[i]);
        }
        write_ppm(base + "_game.ppm", rgb.data(), game_width, game_height);
    }
    for (std::size_t m = 0; m < session.instances().size(); ++m) {
        gba::GbaBus& bus = *session.instances()[m]->bus;
        std::FILE* f = std::fopen((base + "_m" + std::to_string(m) + ".ewram").c_str(), "wb");
        if (f == nullptr) continue;
        std::fwrite(bus.ewram, 1, gba::GbaBus::kEwramBytes, f);
        std::fwrite(bus.iwram, 1, gba::GbaBus::kIwramBytes, f);
        // Covers offsets 0x100 to 0x20E, 136 halfwords, written low byte first whatever the host's
        // byte order.
        for (u32 offset = 0x100; offset < 0x20E + 2; offset += 2) {
            const u16 v = bus.io.read16(offset);
            const u8 le[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
            std::fwrite(le, 1, 2, f);
        }
        std::fclose(f);
    }
}

}  // namespace vantle
