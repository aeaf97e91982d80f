// Seeded random console memory through the scene reader and the band job: random work RAM,
// OAM, VRAM, palette and registers, with pointers aimed into the three memories and just past
// their ends, and the busy scene with random damage. Run under the sanitizers, nothing may be
// reported and every loop must end: in netplay, peers steer this memory.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "scene_builder.h"

namespace scenetest {
namespace {

// Even rounds use pure noise and odd ones a damaged good scene, 600 of each. The thresholds at the
// end of the test scale with this number.
constexpr int kRounds = 1200;

// All choices come from one seeded generator, so a failing round can be repeated only by running
// the rounds before it as well. Any added or removed draw changes everything after it.
class MemoryFuzzer {
public:
    explicit MemoryFuzzer(u32 seed) : rng_(seed) {}

    u32 word() { return static_cast<u32>(rng_()); }
    u32 below(u32 n) { return word() % n; }

    // An address inside one of the memories, at its very end, or just past it.
    u32 aimed() {
        // The work RAMs of 256 KiB and 32 KiB, and 16 MiB of cartridge.
        static constexpr u32 kBase[3] = {0x0200'0000, 0x0300'0000, 0x0800'0000};
        static constexpr u32 kSize[3] = {0x40000, 0x8000, 0x100'0000};
        const u32 m = below(3);
        switch (below(4)) {
            case 0: return kBase[m] + below(kSize[m]);
            // The offset of 0 to 63 bytes is not aligned, so a read of several bytes can start
            // inside and run over the end. An offset of 4 in the first memory gives 0x0203FFFC,
            // its last word.
            case 1: return kBase[m] + kSize[m] - below(64);
            case 2: return kBase[m] + kSize[m] + below(64);
            // One address in 32 is null; the rest of this branch is plain noise.
            default: return below(8) == 0 ? 0 : word();
        }
    }

    void fill(u8* p, size_t n) {
        // Only whole words are written; up to three bytes at the end stay as they were when n is
        // not a multiple of 4.
        for (size_t i = 0; i + 4 <= n; i += 4) {
            const u32 v = word();
            std::memcpy(p + i, &v, 4);
        }
    }

    // Plants aimed pointers at `count` random word positions of the memory at p.
    void plant(u8* p, u32 bytes, int count) {
        for (int i = 0; i < count; ++i) {
            const u32 v = aimed();
            // Positions can repeat, so `count` is the upper limit of the words changed.
            std::memcpy(p + (below(bytes / 4) * 4), &v, 4);
        }
    }

    float any_float() {
        switch (below(6)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return below(2) != 0 ? 1e30f : -1e30f;
            case 2: return static_cast<float>(static_cast<s32>(word()));
            // Half of the draws are moderate values between -370 and about 369.6; the others cover
            // NaN, huge values and the whole integer range.
            default: return static_cast<float>(static_cast<s32>(below(2000)) - 1000) * 0.37f;
        }
    }

private:
    std::mt19937 rng_;
};

void steer_camera(SceneConsole& c, MemoryFuzzer& f) {
    if (f.below(4) == 0) return;  // leave whatever is there
    // Heights are 16.16 fixed point from 16 to just under 2000, inside the range the widening hook
    // accepts. Pure noise would rarely give a usable view, and the round would then end before
    // drawing.
    const s32 height = static_cast<s32>(16 * 65536 + f.below(1984 * 65536));
    // The zoom runs from about 0.05 (3277 / 65536) to just under 16.
    const s32 zoom = static_cast<s32>(3277 + f.below(16 * 65536 - 3277));
    c.camera_raw(static_cast<s32>(f.word()), static_cast<s32>(f.word()), height, zoom);
}

// The order matters: noise first, then the planted pointers, then the scene variables and the
// camera, as each step overwrites part of the one before.
void randomise(SceneConsole& c, MemoryFuzzer& f, const std::vector<u8>& random_rom) {
    gba::GbaBus& bus = c.bus();
    f.fill(bus.ewram, sizeof bus.ewram);
    f.fill(bus.iwram, sizeof bus.iwram);
    f.fill(bus.oam, sizeof bus.oam);
    f.fill(bus.vram, sizeof bus.vram);
    f.fill(bus.palette, sizeof bus.palette);
    f.fill(bus.io.regs, 0x60);
    // run_round() may have left the cartridge shorter, and the copy below needs its full length.
    c.set_rom_size(random_rom.size());
    std::copy(random_rom.begin(), random_rom.end(), c.rom().begin());
    f.plant(bus.ewram, sizeof bus.ewram, 4000);
    f.plant(bus.iwram, sizeof bus.iwram, 500);
    f.plant(c.rom().data() + 0xEB'E000, 0x2000, 500);  // over both texture tables
    for (u32 var : {kBlockMap, kBlockTable, kTileGraphics, kListHead}) c.write32(var, f.aimed());
    steer_camera(c, f);
}

// Random damage to a good scene: words overwritten with aimed pointers or noise.
void damage(SceneConsole& c, MemoryFuzzer& f) {
    gba::GbaBus& bus = c.bus();
    const int hits = 1 + static_cast<int>(f.below(200));
    // The four targets are exactly the memories the test restores before each call. Damage to
    // another one would pile up from round to round. The word counts cover each memory in full,
    // and the cartridge must have its full size here.
    for (int i = 0; i < hits; ++i) {
        const u32 v = f.below(2) != 0 ? f.aimed() : f.word();
        switch (f.below(4)) {
            case 0: std::memcpy(bus.ewram + 4 * f.below(0x10000), &v, 4); break;
            case 1: std::memcpy(bus.iwram + 4 * f.below(0x2000), &v, 4); break;
            case 2: std::memcpy(bus.oam + 4 * f.below(0x100), &v, 4); break;
            default: std::memcpy(c.rom().data() + 0xEB'E000 + 4 * f.below(0x800), &v, 4); break;
        }
    }
}

// Counts the rounds that got a view and those that got a non-empty list, so that a reader refusing
// everything cannot pass the test.
struct Reach {
    int views = 0;
    int lists = 0;
};

void run_round(SceneConsole& c, MemoryFuzzer& f, Picture& picture, std::vector<qelscene::Instance>& list, Reach& reach) {
    // In a third of the rounds the cartridge is cut to a random length, possibly 0, so
    // valid-looking pointers lead past its end. This has to follow the caller's writes and precede
    // memory_of().
    c.set_rom_size(f.below(3) == 0 ? f.below(0x100'0000) : 0x100'0000);
    const qelscene::Memory memory = qelscene::memory_of(c.bus());
    qelscene::BandJob job;
    job.memory = memory;
    job.view.width = 320;
    job.view.height = 200;
    // The list has room for 2048, which shows that the reader's own limit of 1024 holds. The
    // second read overwrites the list with at most 512 entries, and that count goes to the job.
    const int wide = qelscene::read_instances(memory, list.data(), static_cast<int>(list.size()));
    EXPECT_LE(wide, 1024);
    const int n = qelscene::read_instances(memory, list.data(), 512);
    EXPECT_LE(n, 512);
    reach.lists += n > 0;
    // Without a view there is nothing to draw. The list has been counted by then, so the two
    // counters are independent.
    if (!qelscene::read_view(memory, &job.view)) return;
    ++reach.views;
    std::vector<qelscene::SpritePos> positions(128);
    for (auto& p : positions) p = {f.any_float(), f.any_float()};
    job.layout = qelscene::make_layout(320, 200);
    job.bus = &c.bus();
    // Background 1 and the sprites are forced on, so their passes run whatever the random bits
    // say.
    job.dispcnt = static_cast<u16>(f.word() | 0x1200);
    job.bldcnt = static_cast<u16>(f.word());
    job.bldy = static_cast<u16>(f.word());
    job.sprite_oam = c.bus().oam;
    job.sprite_shift = f.below(2) != 0 ? f.any_float() : 0.0f;
    job.sprite_positions = f.below(2) != 0 ? positions.data() : nullptr;
    job.instances = list.data();
    job.instance_count = n;
    job.show_player = f.below(2) != 0;
    job.bands = 1 + static_cast<int>(f.below(4));
    job.frame = picture.frame.data();
    job.depth = picture.depth.data();
    // The bands are drawn one after another on this thread, all into the same frame and depth
    // buffers.
    for (int b = 0; b < job.bands; ++b) qelscene::draw_band(job, b);
}

TEST(scene_fuzz, RandomMemoryIsReadAndDrawnSafely) {
    MemoryFuzzer f(0x5CE4E);
    std::vector<u8> random_rom(0x100'0000);
    // The noise is made once and copied back in each even round, so the pointers planted in the
    // last round do not remain.
    f.fill(random_rom.data(), random_rom.size());
    SceneConsole busy;
    build_busy(busy);
    const std::vector<u8> busy_rom = busy.rom();
    std::vector<u8> busy_ewram(busy.bus().ewram, busy.bus().ewram + sizeof busy.bus().ewram);
    std::vector<u8> busy_iwram(busy.bus().iwram, busy.bus().iwram + sizeof busy.bus().iwram);
    std::vector<u8> busy_oam(busy.bus().oam, busy.bus().oam + sizeof busy.bus().oam);

    SceneConsole c;
    Picture picture;
    picture.width = 320;
    picture.height = 200;
    picture.frame.resize(320 * 200);
    picture.depth.resize(320 * 200);
    std::vector<qelscene::Instance> list(2048);
    Reach reach;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 0) {
            randomise(c, f, random_rom);
            run_round(c, f, picture, list, reach);
        } else {
            // The full size comes first, since the last round may have cut the cartridge and the
            // copy writes all of it.
            busy.set_rom_size(0x100'0000);
            std::copy(busy_rom.begin(), busy_rom.end(), busy.rom().begin());
            std::copy(busy_ewram.begin(), busy_ewram.end(), busy.bus().ewram);
            std::copy(busy_iwram.begin(), busy_iwram.end(), busy.bus().iwram);
            std::copy(busy_oam.begin(), busy_oam.end(), busy.bus().oam);
            damage(busy, f);
            run_round(busy, f, picture, list, reach);
        }
    }
    // The rounds must reach the drawing passes, not stop at the reader.
    EXPECT_GT(reach.views, kRounds / 2);
    EXPECT_GT(reach.lists, kRounds / 4);
}

}  // namespace
}  // namespace scenetest
