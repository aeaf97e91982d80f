// The UI-layer renderer: the native line's backgrounds, sprites and effects, with every
// candidate offered to two pictures, each with its own window mask, and the BG0 opacity mask.
// Columns are composed one by one into LayerPixel slots; nothing calls this per frame.
#include "gba/ppu_ui_layers.h"

#include <algorithm>
#include <cstring>

#include "gba/ppu_foreign.h"
#include "gba/ppu_sprite_rows.h"

namespace gba {

namespace {

using namespace ppu_detail;

// Holds the two frontmost candidates of one column, where a lower rank is nearer the viewer. Both
// are needed because blending mixes the top pixel with the one behind it.
struct Slots {
    LayerPixel top;
    LayerPixel second;

    void offer(const LayerPixel& candidate) {
        // Offering ranks 5, 3 and 4 in turn leaves 3 on top and 4 second. The comparison is
        // strict, so on equal ranks the earlier candidate stays in front.
        if (candidate.rank < top.rank) {
            second = top;
            top = candidate;
        } else if (candidate.rank < second.rank) {
            second = candidate;
        }
    }
};

// Working state of one line for pictures A and B. The masks must be built before the slots are
// seeded, because the backdrop's effect flag depends on them.
struct UiColumns {
    std::array<u8, kScreenWidth> mask_a;
    std::array<u8, kScreenWidth> mask_b;
    std::array<Slots, kScreenWidth> a;
    std::array<Slots, kScreenWidth> b;
};

// Packs rank and flags into the form effect_pixel takes. An empty slot is not valid and so never
// counts as a second target, which keeps a pixel from blending with nothing.
u16 effects_word(const LayerPixel& p) {
    const u16 flags = static_cast<u16>((p.first_target != 0 ? kFlagFirstTarget : 0) |
                                       (p.valid != 0 && p.second_target != 0 ? kFlagSecondTarget : 0) |
                                       (p.layer == kLayerSprite ? kFlagSprite : 0));
    return candidate_word(p.rank, flags);
}

template <unsigned Mode>
u16 shown_colour(const Slots& s, const ColourEffects& fx) {
    return effect_pixel<Mode>(s.top.colour, effects_word(s.top), s.second.colour, effects_word(s.second), fx.eva,
                              fx.evb, fx.evy);
}

// Turns the effect mode read at run time into the template argument of the overload above.
u16 shown_colour(const Slots& s, const ColourEffects& fx) {
    return with_effect_mode(fx.mode, [&](auto mode) { return shown_colour<decltype(mode)::value>(s, fx); });
}

// pixel counts pixels from the start of the frame, not bytes: pixel 241 fills bytes 723 to 725,
// lowest byte of the packed colour first.
void put_rgb(u8* out, std::size_t pixel, u16 colour) {
    const u32 rgb = rgb888(colour);
    out[pixel * 3] = static_cast<u8>(rgb);
    out[pixel * 3 + 1] = static_cast<u8>(rgb >> 8);
    out[pixel * 3 + 2] = static_cast<u8>(rgb >> 16);
}

// Picture B ignores the OBJ window unless sprites are chosen.
void build_masks(UiColumns& c, unsigned line, u16 dispcnt, const PictureMemory& memory, const GbaUiLayerJob& job,
                 const std::array<bool, kScreenWidth>& coverage) {
    const u8* io = memory.io;
    // With none of the three window enable bits set, every layer and the effects pass in both
    // pictures.
    if ((dispcnt & 0xE000) == 0) {
        c.mask_a.fill(kMaskAll);
        c.mask_b.fill(kMaskAll);
    } else {
        // The marks must start cleared, since mark_obj_window_scanline only adds to them; with the
        // OBJ window off they stay false.
        std::array<bool, kScreenWidth> marks{};
        if ((dispcnt & 0x8000) != 0) mark_obj_window_scanline(marks, line, dispcnt, memory);
        build_window_mask(c.mask_a, line, dispcnt, io, &marks);
        // With chosen sprites, both pictures keep the same windows, so they differ only in the
        // layers and sprites left out.
        if (job.select_sprites != 0) {
            c.mask_b = c.mask_a;
        } else if ((dispcnt & 0x6000) == 0) {
            // Only the OBJ window was enabled, and without it picture B has no window at all, so
            // nothing is masked.
            c.mask_b.fill(kMaskAll);
        } else {
            // The OBJ-window bit is cleared in the DISPCNT value passed on, which goes together
            // with passing no marks.
            build_window_mask(c.mask_b, line, static_cast<u16>(dispcnt & 0x7FFF), io, nullptr);
        }
    }
    // A zero mask makes every later offer fail in columns outside the regions, so they hold just
    // the backdrop and are skipped on output.
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        if (coverage[x]) continue;
        c.mask_a[x] = 0;
        c.mask_b[x] = 0;
    }
}

// The backdrop is a valid candidate that no window can remove, so each column has a colour even
// when all else is masked. The window's effect bit governs only its use as first target, not as
// second.
LayerPixel backdrop(const u8* palette, u16 bldcnt, u8 mask) {
    return {bg_colour(palette, 0), kRankBackdrop, kLayerBackdrop,
            static_cast<u8>((mask & kMaskEffects) != 0 && (bldcnt & 0x20) != 0),
            static_cast<u8>((bldcnt & 0x2000) != 0), 1};
}

// Each background line is drawn once and offered to both pictures; only the masks and the excluded
// bits make the results differ. A background needs both its drawn bit and its DISPCNT enable bit.
void offer_backgrounds(UiColumns& c, const BackgroundLine& bgs, u16 dispcnt, const u8* io, const u8* palette,
                       u16 bldcnt, u8 excluded) {
    for (unsigned bg = 0; bg < 4; ++bg) {
        const unsigned bit = 1u << bg;
        if ((bgs.drawn & bit) == 0 || (dispcnt & (0x100u << bg)) == 0) continue;
        const s32 rank = background_rank(load16(io, kBgcnt + 2 * bg) & 3, bg);
        // Skips the guard texels so that index[0] is screen column 0.
        const u8* index = bgs.index[bg].data() + kPlaneGuard;
        for (unsigned x = 0; x < kScreenWidth; ++x) {
            u16 colour = 0;
            if (bgs.direct && bg == 2) {
                if (bgs.direct_opaque[x] == 0) continue;
                colour = bgs.direct_colour[x];
            } else {
                // Opacity depends on the masked bits alone: under a mask of 0x0F, index 0x30 would
                // be transparent although it is not zero.
                if ((index[x] & bgs.opaque_mask[bg]) == 0) continue;
                colour = bg_colour(palette, index[x]);
            }
            // Built per mask because the two pictures may have different windows at this column,
            // so the same texel can be a first target in one and not in the other.
            const auto candidate = [&](u8 mask) {
                return LayerPixel{colour, rank, static_cast<u8>(bg),
                                  static_cast<u8>((mask & kMaskEffects) != 0 && ((bldcnt >> bg) & 1) != 0),
                                  static_cast<u8>(((bldcnt >> (8 + bg)) & 1) != 0), 1};
            };
            if ((c.mask_a[x] & bit) != 0) c.a[x].offer(candidate(c.mask_a[x]));
            if ((excluded & bit) == 0 && (c.mask_b[x] & bit) != 0) c.b[x].offer(candidate(c.mask_b[x]));
        }
    }
}

// Offers one entry's texels on this line to picture A and/or B.
void offer_sprite(UiColumns& c, const u8* oam, unsigned index, unsigned line, u16 dispcnt, const u8* vram,
                  const u8* palette, u16 bldcnt, bool to_a, bool to_b) {
    SpriteEntry e;
    if (!decode_sprite(oam, index, dispcnt, false, e)) return;
    const int ly = static_cast<int>(line) - e.y;
    if (ly < 0 || ly >= e.box_height) return;
    if (e.x + e.box_width <= 0 || e.x >= static_cast<int>(kScreenWidth)) return;
    // The widest box is a 64-pixel sprite at double size, 128 columns.
    u32 keys[128];
    sprite_row_keys(e, ly, (dispcnt & 0x40) != 0, vram, palette, keys);
    for (int i = 0; i < e.box_width; ++i) {
        const int col = e.x + i;
        // Clips boxes that hang over a side edge and skips transparent texels, whose keys are
        // kNoSprite or above.
        if (col < 0 || col >= static_cast<int>(kScreenWidth) || keys[i] >= kNoSprite) continue;
        const unsigned x = static_cast<unsigned>(col);
        // The low 16 bits of a key are the colour; the cast drops the rank and flags stored above
        // them.
        const LayerPixel candidate{static_cast<u16>(keys[i]), sprite_rank(e.priority, index), kLayerSprite,
                                   static_cast<u8>(e.mode == 1), static_cast<u8>((bldcnt & 0x1000) != 0), 1};
        if (to_a && (c.mask_a[x] & kMaskSprites) != 0) c.a[x].offer(candidate);
        if (to_b && (c.mask_b[x] & kMaskSprites) != 0) c.b[x].offer(candidate);
    }
}

// A chosen sprite is left out of picture B; a chosen affine sprite that is not double-size is
// drawn there double-size instead.
void offer_sprites(UiColumns& c, const GbaUiLayerJob& job, unsigned line, u16 dispcnt, const PictureMemory& memory,
                   u16 bldcnt) {
    const u8* vram = memory.vram;
    const u8* oam = memory.oam;
    const u8* palette = memory.palette;
    const bool sprites_in_b = (job.excluded_layers & 0x10) == 0;
    // The whole of OAM is copied, not just the changed entries, because an affine sprite's matrix
    // is spread over the entries of its group.
    std::array<u8, kOamBytes> doubled;
    std::memcpy(doubled.data(), oam, kOamBytes);
    for (unsigned i = 0; i < 128; ++i) {
        const u16 attr0 = load16(oam, i * 8);
        // Matches affine sprites whose double-size bit is clear; setting it turns 0x100 into 0x300
        // and leaves position, tile and matrix as they were.
        if (job.select_sprites != 0 && job.selected[i] != 0 && (attr0 & 0x300) == 0x100) {
            const u16 forced = static_cast<u16>(attr0 | 0x200);
            std::memcpy(doubled.data() + i * 8, &forced, 2);
        }
    }
    for (int index = 127; index >= 0; --index) {
        const unsigned i = static_cast<unsigned>(index);
        const u16 attr0 = load16(oam, i * 8);
        // Bit 9 means disabled on a regular sprite and double-size on an affine one. Such entries
        // count as not chosen even when selected, so an affine sprite that is already double-size
        // stays in picture B.
        const bool chosen = job.select_sprites != 0 && job.selected[i] != 0 && (attr0 & 0x200) == 0;
        if (!chosen) {
            offer_sprite(c, oam, i, line, dispcnt, vram, palette, bldcnt, true, sprites_in_b);
            continue;
        }
        // The chosen sprite goes to picture A unchanged. Picture B gets nothing for a regular one,
        // and the entry from the doubled copy for an affine one.
        offer_sprite(c, oam, i, line, dispcnt, vram, palette, bldcnt, true, false);
        if ((attr0 & 0x100) != 0 && sprites_in_b)
            offer_sprite(c, doubled.data(), i, line, dispcnt, vram, palette, bldcnt, false, true);
    }
}

// 1 where BG0's texel is opaque and lies below 0x10000, whether or not BG0 is enabled.
void write_bg0_mask(u8* mask_row, const u8* io, const u8* vram, unsigned line,
                    const std::array<bool, kScreenWidth>& coverage) {
    // The layout below is fixed to 4bpp tiles and a 256 x 256 map, which valid_job has checked.
    // Tile bases step by 0x4000 bytes and map bases by 0x800.
    const u16 cnt = load16(io, kBgcnt);
    const u32 char_base = ((cnt >> 2) & 3) * 0x4000u;
    const u32 screen_base = ((cnt >> 8) & 0x1F) * 0x800u;
    const unsigned hofs = load16(io, kBghofs) & 0x1FF;
    const unsigned y = ((load16(io, kBgvofs) & 0x1FF) + line) & 255;
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        if (!coverage[x]) continue;
        // Cleared first, so a texel skipped by the address test below still leaves a defined 0;
        // uncovered columns are not touched.
        mask_row[x] = 0;
        const unsigned sx = (hofs + x) & 255;
        // A map row is 32 entries of two bytes. For sx 20 and y 9 that is row 1, column 2, so
        // offset 64 + 4 = 68.
        const u16 entry = load16(vram, screen_base + ((y >> 3) & 31) * 64 + ((sx >> 3) & 31) * 2);
        const unsigned row = (entry & 0x800) != 0 ? 7 - (y & 7) : (y & 7);
        const unsigned column = (entry & 0x400) != 0 ? 7 - (sx & 7) : (sx & 7);
        // A tile takes 32 bytes, four per row, two texels per byte. Tile 3, row 2, column 5 gives
        // 96 + 8 + 2 = 106, and the odd column takes the high nibble.
        const u32 address = char_base + (entry & 0x3FFu) * 32 + row * 4 + (column >> 1);
        if (address >= kObjTileBase) continue;
        const u8 byte = vram[address];
        mask_row[x] = ((column & 1) != 0 ? byte >> 4 : byte & 0xF) != 0 ? 1 : 0;
    }
}

// Adds the region's columns on this line to coverage and clears none, so overlapping regions join.
// Returns whether it set at least one.
bool region_line_columns(const GbaUiLayerRegion& r, unsigned line, std::array<bool, kScreenWidth>& coverage) {
    if (static_cast<s64>(line) < r.y || static_cast<s64>(line) >= s64{r.y} + r.height) return false;
    // The sums use 64 bits because x and y are unchecked and could overflow with the size added. A
    // region at x -10 with width 30 covers columns 0 to 19.
    const s64 first = std::max<s64>(r.x, 0);
    const s64 last = std::min<s64>(s64{r.x} + r.width, kScreenWidth);
    bool any = false;
    for (s64 x = first; x < last; ++x) {
        coverage[static_cast<std::size_t>(x)] = true;
        any = true;
    }
    return any;
}

// The order matters: pointers and sizes are checked before registers or OAM are read, and the
// region pointer before the regions are walked.
bool valid_job(const GbaUiLayerJob& job, const GbaUiLayerOutput& output, const WideView& view) {
    if (job.io == nullptr || job.vram == nullptr || job.oam == nullptr || job.palette == nullptr) return false;
    if (job.io_size < kRenderIoBytes || job.vram_size != kVramBytes || job.oam_size != kOamBytes ||
        job.palette_size != kPaletteBytes)
        return false;
    if (job.region_count > 32 || (job.region_count != 0 && job.regions == nullptr)) return false;
    if (output.rgb_a == nullptr || output.rgb_b == nullptr || output.mask == nullptr) return false;
    if (output.rgb_a_size < kScreenFrameBytes || output.rgb_b_size < kScreenFrameBytes ||
        output.mask_size < kScreenWidth * kScreenHeight)
        return false;
    if (job.excluded_layers > 31) return false;
    const u16 dispcnt = load16(job.io, 0);
    // Refuses any mode but 0 and forced blank (0x87), and a BG0 that is 8bpp or larger than 256 x
    // 256 (0xC080), which write_bg0_mask cannot read.
    if ((dispcnt & 0x87) != 0 || (load16(job.io, kBgcnt) & 0xC080) != 0) return false;
    if (view.foreign.any_installed()) return false;
    if (job.select_sprites != 0) {
        for (unsigned i = 0; i < 128; ++i) {
            const u16 attr0 = load16(job.oam, i * 8);
            // Picture B shares A's OBJ window when sprites are chosen, so a chosen window sprite
            // could not be left out of it. Entries with bit 9 set are passed over, just as
            // offer_sprites does not treat them as chosen.
            if (job.selected[i] != 0 && (attr0 & 0x200) == 0 && ((attr0 >> 10) & 3) == 2) return false;
        }
    }
    for (std::size_t r = 0; r < job.region_count; ++r) {
        const GbaUiLayerRegion& region = job.regions[r];
        // Only the sizes are limited; a region may lie partly or wholly off screen and is clipped
        // later.
        if (region.width < 0 || region.width > 240 || region.height < 0 || region.height > 160) return false;
    }
    return true;
}

}  // namespace

// Composes one line in a fixed order: masks, backdrops, backgrounds, sprites, then the output. The
// assertion lets only the <false, true, true> form compile.
template <bool Reserved, bool UiJob, bool UiCoverage>
void render_scanline_impl(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const GbaUiLayerJob& job,
                          const GbaUiLayerOutput& output, const std::array<bool, kScreenWidth>& coverage) {
    static_assert(!Reserved && UiJob && UiCoverage, "only the UI-layer renderer takes a job");
    if (line >= kScreenHeight) return;
    const u8* io = memory.io;
    const u8* vram = memory.vram;
    const u8* palette = memory.palette;
    UiColumns c;
    build_masks(c, line, dispcnt, memory, job, coverage);
    const ColourEffects fx = read_colour_effects(io);
    // Every column starts with the backdrop on top and an empty second slot, so the first layer in
    // front of it pushes it down to be the blend partner.
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        c.a[x] = {backdrop(palette, fx.bldcnt, c.mask_a[x]), LayerPixel{}};
        c.b[x] = {backdrop(palette, fx.bldcnt, c.mask_b[x]), LayerPixel{}};
    }
    BackgroundLine bgs;
    draw_backgrounds(bgs, line, dispcnt, memory);
    offer_backgrounds(c, bgs, dispcnt, io, palette, fx.bldcnt, job.excluded_layers);
    if ((dispcnt & 0x1000) != 0) offer_sprites(c, job, line, dispcnt, memory, fx.bldcnt);
    write_bg0_mask(output.mask + static_cast<std::size_t>(line) * kScreenWidth, io, vram, line, coverage);
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        if (!coverage[x]) continue;
        const std::size_t pixel = static_cast<std::size_t>(line) * kScreenWidth + x;
        put_rgb(out, pixel, shown_colour(c.a[x], fx));
        put_rgb(output.rgb_b, pixel, shown_colour(c.b[x], fx));
    }
}

// The header declares this instantiation extern, so it has to be provided here, where the template
// body is visible.
template void render_scanline_impl<false, true, true>(u8* out, unsigned line, u16 dispcnt,
                                                      const PictureMemory& memory, const GbaUiLayerJob& job,
                                                      const GbaUiLayerOutput& output,
                                                      const std::array<bool, kScreenWidth>& coverage);

// Nothing is written unless the whole job passes the check. A job with no regions succeeds and
// leaves the buffers as they were.
bool render_ui_layers(const GbaUiLayerJob& job, const GbaUiLayerOutput& output, const WideView& view) {
    if (!valid_job(job, output, view)) return false;
    const u16 dispcnt = load16(job.io, 0);
    const PictureMemory memory{job.io, job.vram, job.oam, job.palette};
    for (unsigned line = 0; line < kScreenHeight; ++line) {
        // Must be fresh for each line, because region_line_columns only sets columns.
        std::array<bool, kScreenWidth> coverage{};
        bool any = false;
        // The |= evaluates every call. A short-circuiting || would stop at the first region that
        // covers the line and leave the columns of later ones out.
        for (std::size_t r = 0; r < job.region_count; ++r) any |= region_line_columns(job.regions[r], line, coverage);
        if (!any) continue;
        render_scanline_impl<false, true, true>(output.rgb_a, line, dispcnt, memory, job, output, coverage);
    }
    return true;
}

}  // namespace gba
