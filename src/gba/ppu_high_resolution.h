// The picture at an integer internal resolution of 2 to 128 times the console's. On lines
// where the host allows it (the line path), the affine backgrounds BG2 and BG3 are re-sampled
// at every output pixel from cached decodes of their tile data and composed with the two
// nearest native candidates per column that the extended-view renderer submits; every other
// line is the native line repeated. In immediate mode each line is drawn into an RGB buffer
// at once; in deferred mode each line is recorded as a self-contained job of a DrawFrame,
// drawn only when the picture is asked for (on the CPU here, or by a GPU compositor).
// Single-threaded, on the console's thread; a latched DrawFrame is immutable and shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.h"
#include "gba/picture_memory.h"

namespace gba {

class GbaHighResolutionFrame {
public:
    // One ranked candidate for a column (the same ranks as the line renderers' LayerPixel).
    struct Pixel {
        u16 color = 0;  // BGR555; bit 15 is the low bit of a 6-bit green for the effects
        s32 key = 0x7FFF'FFFF;  // lower is nearer the viewer
        u8 layer = 5;           // 0-3 background, 4 objects, 5 backdrop
        u8 t1 = 0;              // may be the first target of a colour effect
        u8 t2 = 0;              // may be the second target
        u8 valid = 0;
    };

    // One affine background on one line. Positions are 20.8 fixed point.
    struct AffineLine {
        u8 active = 0;
        u16 bgcnt = 0;
        s32 surface = 0;  // 0 BG2, 1 BG3
        s32 line = -2;    // -2: none
        s64 x = 0;        // texture position of screen column 0
        s64 y = 0;
        s64 pa = 0;  // per-column steps
        s64 pc = 0;
        s64 step_x = 0;  // per-line steps
        s64 step_y = 0;
        s64 delta_pa = 0;  // change of PA and PC since the previous line
        s64 delta_pc = 0;
    };

    // An immutable decoded background: size x size palette indices, 0 transparent.
    struct IndexedSurface {
        s32 size = 0;
        std::vector<u8> pixels;
    };

    // The cached decode of one affine background; only changed tiles are decoded again.
    class Surface {
    public:
        s32 decoded_key = -1;  // BGCNT & 0xDF0C of the last decode; -1 nothing decoded
        u32 size = 0;
        std::array<u8, 0x4000> tiles_copy{};
        std::vector<u8> map_copy;
        std::vector<u8> pixels;
        std::shared_ptr<const IndexedSurface> published;

        void update(u16 bgcnt, const u8* vram);
        // The image as last handed out; the same object until the decode changes.
        std::shared_ptr<const IndexedSurface> publish();
        void forget() {
            decoded_key = -1;
            published.reset();
        }
    };

    // One recorded row of a deferred frame.
    struct DrawRow {
        u32 kind = 0;  // 0 not recorded, 1 line-path job, 2 upscaled line
        u32 left = 0;
        u16 bldcnt = 0;
        u16 bldalpha = 0;
        u32 evy = 0;
        bool affine_filter = false;
        AffineLine layers[2];
        std::shared_ptr<const IndexedSurface> surfaces[2];
        std::array<u16, 256> palette{};
        std::vector<Pixel> top_pixels;
        std::vector<Pixel> second_pixels;
        std::vector<u8> window_control;
        std::vector<u8> blank_columns;
        std::vector<u8> native_rgb;  // kind 2: width x 3 bytes
    };

    struct DrawFrame {
        u32 width = 0;
        u32 height = 0;
        u32 scale = 0;
        std::vector<DrawRow> rows;
    };

    static constexpr u32 kMinScale = 2;
    static constexpr u32 kMaxScale = 128;
    static constexpr u32 kMinWidth = 240;
    static constexpr u32 kMaxWidth = 1280;
    static constexpr u32 kMinHeight = 160;
    static constexpr u32 kMaxHeight = 864;
    // Both RGB pictures of immediate mode together may take this much by default.
    static constexpr u64 kDefaultMemoryBudget = u64{1} << 30;

    static const char* sampler_implementation() { return "HLE (cached indexed affine surface)"; }

    // Bytes of one RGB picture; a length error when that is not addressable.
    static std::size_t rgb_size(u32 scale, u32 width, u32 height);
    // Bytes the pictures of a frame take at this scale and size: two RGB pictures in immediate
    // mode, one (the CPU rendering of a latched draw frame) in deferred mode.
    static u64 picture_bytes(u32 scale, u32 width, u32 height, bool deferred = false) {
        return u64{scale} * scale * width * height * 3 * (deferred ? 1 : 2);
    }

    u32 scale = 0;
    u32 width = 0;
    u32 height = 0;
    u32 line_left = 0;
    u32 output_row = 0;
    u16 bldcnt = 0;
    u16 bldalpha = 0;
    u32 evy = 0;
    u32 hd_layers = 0;  // bit 2: BG2 takes the line path on this line; bit 3: BG3
    bool affine_filter = false;
    bool frame_valid = false;
    const u8* line_vram = nullptr;
    const u8* line_palette = nullptr;
    AffineLine previous_layer[2];
    AffineLine current_layer[2];
    Surface surfaces[2];
    const IndexedSurface* surface_override[2] = {nullptr, nullptr};
    std::array<u16, 256> palette{};
    std::array<u64, 256> palette_spread{};
    std::vector<Pixel> top_pixels;
    std::vector<Pixel> second_pixels;
    std::vector<u8> window_control;
    std::vector<u8> blank_columns;
    std::vector<u8> row_written;
    std::vector<u8> rgb;
    std::vector<u8> latched_rgb;
    std::vector<u8> native_scratch;
    u32 rows_written = 0;
    u64 complete_frames = 0;
    u64 affine_lines = 0;
    u64 samples = 0;
    u64 canonical_shared_lines = 0;
    bool deferred = false;
    std::shared_ptr<DrawFrame> pending_draw_frame;
    std::shared_ptr<const DrawFrame> latched_draw_frame;
    mutable std::vector<u8> materialized_rgb;
    u64 captured_lines = 0;
    mutable u64 cpu_materializations = 0;
    // Pictures (picture_bytes) larger than this are refused by configure.
    u64 memory_budget = kDefaultMemoryBudget;

    explicit GbaHighResolutionFrame(unsigned scale);

    // Sizes the frame for a native picture of width x height (margins included); a no-op
    // when unchanged. Bad dimensions throw. A picture over the memory budget, or one the host
    // cannot allocate, is refused with one line on standard error (once per refused size):
    // the frame keeps its previous size and false is returned.
    bool configure(unsigned width, unsigned height);
    void begin_frame();
    // Prepares screen line `line`; true when it takes the line path. `memory.io` is the line's
    // 96-byte register block, whose affine reference registers give the line's start point.
    bool begin_line(int line, unsigned left, unsigned top, unsigned short dispcnt, const PictureMemory& memory,
                    bool (*predicate)(int, int), bool filter);
    void window(unsigned column, unsigned char control);
    void submit(unsigned column, unsigned short color, int key, unsigned char layer, bool t1, bool t2);
    // Marks a column output black (a pillarbox or split-window margin).
    void blank(unsigned column);
    void resolve();
    void upscale_line(unsigned row, const uint8_t* rgb);
    void wrote_line(unsigned row);
    void latch();
    const uint8_t* pixels() const;
    void invalidate();
    void set_deferred_rendering(bool on);

    // Equal keys never displace.
    static void insert(Pixel& top, Pixel& second, const Pixel& candidate) {
        if (candidate.key < top.key) {
            second = top;
            top = candidate;
        } else if (candidate.key < second.key) {
            second = candidate;
        }
    }

    // Re-sampling and composition (ppu_high_resolution_resample.cpp).
    void prepare_surfaces_palette();
    void resolve_prepared();
    void write_color(uint8_t* out, const Pixel& top, const Pixel& second) const;
    bool try_render_native_line(uint8_t* out, unsigned short dispcnt);
    static std::vector<u8> render_jobs(const DrawFrame& frame);
    // The colour of this line's background `layer` (0 BG2, 1 BG3) at texture point (u, v),
    // or -1 where transparent. The surface must be decoded (or overridden).
    int sample(unsigned layer, s64 u, s64 v, bool filter) const;

private:
    struct LayerImage;
    LayerImage layer_image(unsigned layer) const;
    int sample_image(const LayerImage& image, s64 u, s64 v, bool filter) const;
    void compose(uint8_t* out, const Pixel& top, const Pixel& second) const;
    void load_palette(const u16* colours);
    // A re-sampled layer's opaque sample as a candidate in a column of window `control`.
    Pixel layer_candidate(int colour, unsigned bg, u16 bgcnt, u8 control) const;
    void draw_sub_row(unsigned k);
    DrawRow& record_row(unsigned row, u32 kind);
    u32 refused_width = 0;
    u32 refused_height = 0;
};

}  // namespace gba
