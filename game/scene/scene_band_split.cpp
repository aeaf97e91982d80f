// Where a picture is cut into bands. Cutting at equal row counts leaves the band through the
// middle of the city, where most buildings stand, with most of the work, and the picture is
// only done when that band is; the cut is made at equal shares of an estimated cost instead.

#include <algorithm>

#include "gba/bus.h"
#include "scene/scene_band.h"

namespace qelscene {

namespace {

// Costs in proportion to measured drawing costs of the busy test scene, per output pixel:
// every pixel of the picture (ground, depth clear, fade), every pixel a face covers (its
// depth tests and writes), every pixel of a sprite's box (affine sprites are drawn pixel by
// pixel); and per row of a face, each of its triangles' setup (where the row's run starts
// and ends).
constexpr double kPictureCost = 1.0;
constexpr double kFacePixelCost = 1.3;
constexpr double kTriangleRowCost = 5.0;
constexpr double kSpriteCost = 1.0;
constexpr double kAffineSpriteCost = 4.0;
constexpr int kMaxBuckets = 256;

// The cost of the picture in runs of rows: bucket i holds rows i * height / buckets up to
// the next bucket's first row.
class RowCost {
public:
    explicit RowCost(s32 height) : height_(height), buckets_(static_cast<int>(std::min<s64>(height, kMaxBuckets))) {}

    int buckets() const { return buckets_; }
    s32 first_row(int bucket) const { return static_cast<s32>(s64{bucket} * height_ / buckets_); }
    double cost(int bucket) const { return cost_[bucket]; }

    // Adds `per_row` to each of rows row_begin..row_end - 1 (clamped to the picture).
    void add(s32 row_begin, s32 row_end, double per_row) {
        row_begin = std::max<s32>(row_begin, 0);
        row_end = std::min(row_end, height_);
        if (row_begin >= row_end || !(per_row > 0.0)) return;
        for (int b = bucket_of(row_begin); b < buckets_ && first_row(b) < row_end; ++b) {
            const s32 lo = std::max(row_begin, first_row(b));
            const s32 hi = std::min(row_end, first_row(b + 1));
            cost_[b] += static_cast<double>(hi - lo) * per_row;
        }
    }

private:
    // A bucket whose rows start at or before `row`.
    int bucket_of(s32 row) const { return static_cast<int>(s64{row} * buckets_ / height_); }

    s32 height_;
    int buckets_;
    double cost_[kMaxBuckets] = {};
};

// Every face the buildings pass draws: its pixels and, per row, the setup of its triangles.
void add_buildings(const BandJob& job, RowCost* cost) {
    View view = job.view;
    view.row_begin = 0;
    view.row_end = view.height;
    const auto add = [](void* context, const FaceCost& face) {
        const s32 rows = face.row_end - face.row_begin;
        if (rows <= 0) return;
        const double per_row = static_cast<double>(face.pixels) / rows * kFacePixelCost + face.triangles * kTriangleRowCost;
        static_cast<RowCost*>(context)->add(face.row_begin, face.row_end, per_row);
    };
    building_face_costs(job.memory, view, job.instances, job.instance_count, add, cost);
}

void add_sprites(const Layout& layout, int lowest, int highest, const u8* oam, float shift, const SpritePos* positions,
                 bool see_through, RowCost* cost) {
    SpriteBox boxes[128];
    const int n = sprite_boxes(layout, lowest, highest, oam, shift, positions, see_through, boxes);
    for (int k = 0; k < n; ++k) {
        cost->add(boxes[k].row_begin, boxes[k].row_end,
                  static_cast<double>(boxes[k].col_end - boxes[k].col_begin) *
                      (boxes[k].affine ? kAffineSpriteCost : kSpriteCost));
    }
}

// The sprite passes of the band job, over the whole picture.
void add_all_sprites(const BandJob& job, RowCost* cost) {
    if ((job.dispcnt & 0x1000) == 0) return;
    Layout layout = job.layout;
    layout.row_begin = 0;
    layout.row_end = job.view.height;
    add_sprites(layout, 3, 3, job.sprite_oam, job.sprite_shift, job.sprite_positions, false, cost);
    if (job.show_player) add_sprites(layout, 3, 3, job.sprite_oam, job.sprite_shift, job.sprite_positions, true, cost);
    add_sprites(layout, 1, 2, job.sprite_oam, job.sprite_shift, job.sprite_positions, false, cost);
    add_sprites(layout, 0, 0, job.bus->oam, 0.0f, nullptr, false, cost);
}

// The first row of band `band`: where the running cost reaches band / bands of the whole.
s32 cut_row(const RowCost& cost, s32 height, int band, int bands) {
    if (band <= 0) return 0;
    if (band >= bands) return height;
    double total = 0;
    for (int b = 0; b < cost.buckets(); ++b) total += cost.cost(b);
    const double target = total * band / bands;
    double sum = 0;
    for (int b = 0; b < cost.buckets(); ++b) {
        const double next = sum + cost.cost(b);
        if (next >= target && cost.cost(b) > 0.0) {
            // Within the bucket the cost is taken as even over its rows.
            const s32 rows = cost.first_row(b + 1) - cost.first_row(b);
            const double part = (target - sum) / cost.cost(b);
            return cost.first_row(b) + static_cast<s32>(std::min<double>(rows, std::max(0.0, part * rows + 0.5)));
        }
        sum = next;
    }
    return height;
}

void estimate_cost(const BandJob& job, RowCost* cost) {
    cost->add(0, job.view.height, static_cast<double>(job.view.width) * kPictureCost);
    add_buildings(job, cost);
    add_all_sprites(job, cost);
}

}  // namespace

BandRows band_rows(const BandJob& job, int band) {
    const s32 height = job.view.height;
    if (band < 0 || band >= job.bands || height <= 0 || job.view.width <= 0) return BandRows{};
    if (job.bands == 1) return BandRows{0, height};
    RowCost cost(height);
    estimate_cost(job, &cost);
    return BandRows{cut_row(cost, height, band, job.bands), cut_row(cost, height, band + 1, job.bands)};
}

void cut_bands(const BandJob& job, BandRows* rows) {
    const s32 height = job.view.height;
    if (job.bands <= 0) return;
    if (job.bands == 1 || height <= 0 || job.view.width <= 0) {
        for (int b = 0; b < job.bands; ++b) rows[b] = band_rows(job, b);
        return;
    }
    RowCost cost(height);
    estimate_cost(job, &cost);
    s32 begin = 0;
    for (int b = 0; b < job.bands; ++b) {
        const s32 end = cut_row(cost, height, b + 1, job.bands);
        rows[b] = BandRows{begin, end};
        begin = end;
    }
}

}  // namespace qelscene
