// Composes one native city-view picture: live memory or the latched world steps, the camera
// and sprites interpolated between two steps, the object list refreshed when the hooks have
// been silent, and the bands drawn on the shared band pool.

#include <algorithm>
#include <cmath>
#include <vector>

#include "gba/bus.h"
#include "runtime/runtime_internal.h"
#include "scene/city/band_pool.h"
#include "scene/city/city.h"
#include "scene/scene_band.h"

namespace qelscene {

namespace {

constexpr u32 kStaleFrames = 40;   // steps older than this are not drawn
constexpr s32 kStaleList = 30;     // display frames before the list is re-read from memory
constexpr float kCutXY = 96.0f;    // a camera jump wider than this is not interpolated
constexpr float kCutZ = 48.0f;

// This holds the last composed picture. Its storage is reused and may move when the picture size
// grows, so pointers into it last only until the next compose.
std::vector<u32> g_frame;
std::vector<BandRows> g_cuts;  // the bands' rows, cut once per picture for all the bands
std::array<SpritePos, 128> g_positions;
std::array<Instance, kMaxInstances> g_scratch;

struct OamEntry {
    u32 a0, a1, a2;
};

// An OAM entry takes 8 bytes: three little-endian attribute halfwords, then a halfword of affine
// data that is skipped here.
OamEntry oam_entry(const std::array<u8, 1024>& oam, int e) {
    const u8* p = oam.data() + 8 * e;
    return {u32{p[0]} | u32{p[1]} << 8, u32{p[2]} | u32{p[3]} << 8, u32{p[4]} | u32{p[5]} << 8};
}
u32 priority_of(const OamEntry& s) { return (s.a2 >> 10) & 3; }
// Priority 0 sprites are left out of the matching, so match_sprites writes no position for them.
bool matchable(const OamEntry& s) { return priority_of(s) != 0 && sprite_drawable(s.a0, false); }
// Both coordinates wrap. A y of 250 means -6, and a 9-bit x of 500 means -12. The step's own shift
// is then taken off, so positions from two steps with different widening can be compared.
SpritePos position_of(const OamEntry& s, float shift) {
    float y = static_cast<float>(s.a0 & 0xFF);
    if (y >= 160.0f) y -= 256.0f;
    const int raw_x = static_cast<int>(s.a1 & 0x1FF);
    return {static_cast<float>(raw_x > 447 ? raw_x - 512 : raw_x) - shift, y};
}
// The masks keep shape, colour depth, the affine bits and size. Tile and palette are left out
// because an animated sprite changes them between steps; they only cost distance in match_sprites.
bool same_kind(const OamEntry& a, const OamEntry& b) {
    return (a.a0 & 0xE300) == (b.a0 & 0xE300) && (a.a1 & 0xC000) == (b.a1 & 0xC000) &&
           priority_of(a) == priority_of(b);
}

}  // namespace

// Pairs each sprite of cur with the nearest sprite of the same kind in prev and writes the
// position at fraction t between them. OAM slots may be reshuffled between steps, so slot numbers
// are not trusted. The matching is greedy in slot order, and a previous sprite is used at most
// once.
void match_sprites(const SceneTick& prev, const SceneTick& cur, float t, SpritePos* out) {
    const float q = 118.0f / cur.focal;
    // Something standing still in the world was further along the camera's movement one step ago.
    // With focal 118 and a camera that moved 4 units in x, a sprite now at 100 is expected at 104
    // before.
    const float dx = (cur.cam_x - prev.cam_x) * q;
    const float dy = (cur.cam_y - prev.cam_y) * q;
    const float radius = std::max(std::fabs(dx), std::fabs(dy)) + 14.0f;
    std::array<bool, 128> used{};
    for (int e = 0; e < 128; ++e) {
        const OamEntry entry = oam_entry(cur.oam, e);
        if (!matchable(entry)) continue;
        const SpritePos now = position_of(entry, cur.obj_shift);
        const SpritePos expected{now.x + dx, now.y + dy};
        int winner = -1;
        float best = 1e9f;
        SpritePos winner_pos{};
        for (int c = 0; c < 128; ++c) {
            const OamEntry candidate = oam_entry(prev.oam, c);
            if (used[static_cast<size_t>(c)] || !matchable(candidate) || !same_kind(entry, candidate)) continue;
            const SpritePos p = position_of(candidate, prev.obj_shift);
            // The smaller of two distances counts: to where a world-fixed sprite would have been,
            // and to the present place, which suits a sprite that moves with the camera.
            float distance = std::min(std::max(std::fabs(p.x - expected.x), std::fabs(p.y - expected.y)),
                                      std::max(std::fabs(p.x - now.x), std::fabs(p.y - now.y)));
            if (distance > radius) continue;
            // Added after the radius test, so another tile or palette never rules a candidate out;
            // it only loses to an equal tile less than 6 pixels further off.
            if ((candidate.a2 & 0xF3FF) != (entry.a2 & 0xF3FF)) distance += 6.0f;
            if (distance < best) {
                best = distance;
                winner = c;
                winner_pos = p;
            }
        }
        // Without a partner the sprite is moved as if it stood still in the world, so it keeps
        // pace with the scenery.
        SpritePos base = expected;
        if (winner >= 0) {
            used[static_cast<size_t>(winner)] = true;
            base = winner_pos;
        }
        out[e] = {base.x + t * (now.x - base.x), base.y + t * (now.y - base.y)};
    }
}

namespace {

float lerp(float a, float b, float t) { return a + t * (b - a); }

// Picks the step to draw (and interpolates) when fresh steps are stored; returns it or null.
const SceneTick* choose_step(View& view, BandJob& job, float phase) {
    CityState& s = city();
    // The cast turns a negative age into a huge one, so that also counts as stale. The caller then
    // keeps the live camera and sprites.
    if (s.tick_count <= 0 || static_cast<u32>(s.display_frame - s.last_tick_frame) >= kStaleFrames) return nullptr;
    const s32 newest = s.tick_count - 1;
    const double p = s.play + static_cast<double>(std::clamp(phase, 0.0f, 1.0f)) * s.play_rate;
    s32 k = newest;
    double t = 1;
    if (p <= newest && s.settings.smooth_motion != 0) {
        // With newest 5 and p 4.25, step 5 is drawn a quarter of the way from step 4. With p 2.9
        // the clock is three steps behind, so the newest step is drawn unblended. At most the
        // three latest steps of the ring are read.
        const s32 i = static_cast<s32>(p);
        if (i < newest && newest - i <= 2) {
            k = i + 1;
            t = p - i;
        }
    }
    const SceneTick& cur = s.ticks[static_cast<size_t>(k) % kTickRing];
    view.cam_x = cur.cam_x;
    view.cam_y = cur.cam_y;
    view.cam_z = cur.cam_z;
    view.focal = cur.focal;
    job.sprite_shift = cur.obj_shift;
    // This points into the ring, so the slot must not be overwritten until the bands are drawn.
    job.sprite_oam = cur.oam.data();
    if (t < 1) {
        const SceneTick& prev = s.ticks[static_cast<size_t>(k - 1) % kTickRing];
        if (std::fabs(cur.cam_x - prev.cam_x) > kCutXY || std::fabs(cur.cam_y - prev.cam_y) > kCutXY ||
            std::fabs(cur.cam_z - prev.cam_z) > kCutZ) {
            // After a cut the clock jumps to the newest step, so later pictures do not blend
            // across the jump.
            s.play = newest;
        } else {
            const float f = static_cast<float>(t);
            view.cam_x = lerp(prev.cam_x, cur.cam_x, f);
            view.cam_y = lerp(prev.cam_y, cur.cam_y, f);
            view.cam_z = lerp(prev.cam_z, cur.cam_z, f);
            view.focal = lerp(prev.focal, cur.focal, f);
            match_sprites(prev, cur, f, g_positions.data());
            job.sprite_positions = g_positions.data();
        }
    }
    return &cur;
}

// Re-reads the object list from memory when the hooks have not delivered one for a while; a
// list shorter than half the kept one is taken for a half-built list and ignored.
void refresh_instances(const Memory& memory) {
    CityState& s = city();
    // Only after_sort_hook resets the age, so while it stays silent the list is read again for
    // every picture.
    if (s.instance_count >= 0 && s.instance_age <= kStaleList) return;
    const int n = read_instances(memory, g_scratch.data(), kMaxInstances);
    // With 100 objects kept, a reading of 50 is taken and one of 49 ignored. An empty reading
    // counts only when there has been no list yet.
    if (n >= 1 && (s.instance_count < 0 || s.instance_count <= 2 * n)) {
        std::copy_n(g_scratch.begin(), n, s.instances.begin());
        s.instance_count = n;
    } else if (n < 1 && s.instance_count < 0) {
        s.instance_count = 0;
    }
}

void run_band(const void* context, int band) { draw_band(*static_cast<const BandJob*>(context), band); }

}  // namespace

bool compose(int width, int height, float phase) {
    CityState& s = city();
    gba::GbaBus* bus = s.local_bus != nullptr ? s.local_bus : vantle::active_bus();
    if ((!s.netplay && s.settings.native_renderer == 0) || bus == nullptr || width < 64 || height < 48) return false;
    const u16 dispcnt = bus->io.read16(0);
    // Requires video mode 1 with backgrounds 0 and 2 on and forced blank off.
    if ((dispcnt & 0x587) != 0x501) return false;

    BandJob job;
    job.memory = memory_of(*bus);
    job.view.width = width;
    job.view.height = height;
    // Live values are filled in first; choose_step replaces camera, shift and sprites when it has
    // a fresh step. A failed live read refuses the picture even if steps are stored.
    if (!read_view(job.memory, &job.view)) return false;
    job.bus = bus;
    job.dispcnt = dispcnt;
    job.sprite_oam = bus->oam;
    job.sprite_shift = live_obj_shift(*bus);
    const SceneTick* shown = choose_step(job.view, job, phase);
    refresh_instances(job.memory);

    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    g_frame.resize(pixels);
    job.layout = make_layout(width, height);
    s.shown_cam_x = job.view.cam_x;
    s.shown_cam_y = job.view.cam_y;
    if (shown != nullptr && shown->player_valid != 0) {
        // The camera's x maps to column 120, so a player 10 units to its right at focal 118 gives
        // 130.
        s.focus_x = (shown->player_x - shown->cam_x) * 118.0f / shown->focal + 120.0f;
        s.focus_y = (shown->player_y - shown->cam_y) * 118.0f / shown->focal + 120.0f;
    }

    BandPool& pool = shared_band_pool();
    job.bldcnt = bus->io.read16(0x50);
    job.bldy = bus->io.read16(0x54);
    job.instances = s.instances.data();
    job.instance_count = std::max(s.instance_count, 0);
    job.show_player = s.settings.show_player != 0;
    job.bands = BandPool::bands_for(height, pool.workers());
    g_cuts.resize(static_cast<size_t>(job.bands));
    cut_bands(job, g_cuts.data());
    job.cuts = g_cuts.data();
    job.frame = g_frame.data();
    job.depth = nullptr;  // nothing reads the depth rows after the picture: the bands keep their own
    // The job lives on this stack and points at shared buffers, which works because run returns
    // only when every band is done. Run covers all worker indices, not just job.bands: 160 rows
    // with 15 workers make 3 bands but 16 calls.
    pool.run(run_band, &job);
    return true;
}

const u32* composed_pixels() { return g_frame.data(); }

}  // namespace qelscene
