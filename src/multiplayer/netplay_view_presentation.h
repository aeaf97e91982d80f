// The picture a netplay peer shows. The match's consoles draw nothing; the local console's
// picture unit hands every line to this observer, which draws it again with a picture unit of
// its own at the chosen view's width and internal resolution. That unit has its own
// extended-view settings, so the view never changes what the consoles compute. Only whole
// frames, drawn line 0 to 159 in order since the last restore, are shown.
#pragma once

#include "common/types.h"
#include "gba/ppu.h"
#include "multiplayer/netplay_view.h"

namespace vantle {

class GbaNetplayPresentation : public gba::GbaPpu::PresentationObserver {
public:
    // Throws std::invalid_argument for an internal resolution above 1 without the policy's
    // affine predicate, and the picture unit's own refusal of the resolution.
    GbaNetplayPresentation(GbaNetplayViewPolicy policy, bool affine_filter, u32 internal_resolution);
    ~GbaNetplayPresentation() override;
    GbaNetplayPresentation(const GbaNetplayPresentation&) = delete;
    GbaNetplayPresentation& operator=(const GbaNetplayPresentation&) = delete;

    // 240, or a wider width the policy allows (at most its maximum, within 240..1280); taken at
    // the next line 0. Else throws std::invalid_argument.
    void request_width(u32 width);

    // RGB888 rows top-down, or null while no whole frame is ready: the high-resolution picture
    // when there is one, else the latched frame.
    const u8* pixels() const;
    u32 width() const;
    u32 height() const;
    // The frame's width in console pixels: 240 and its margins.
    u32 logical_width() const { return presented_width_; }
    // Counts state restores, from 1.
    u64 generation() const { return generation_; }

    void scanline(const gba::GbaPpu& source, unsigned line, unsigned short dispcnt,
                  const gba::PictureMemory& memory) override;
    void frame_ready() override;
    void restored() override;

private:
    void start_frame(const gba::GbaPpu& source, const gba::PictureMemory& memory);
    const gba::GbaHighResolutionFrame* high_resolution_picture() const;

    gba::GbaPpu ppu_;
    GbaNetplayViewPolicy policy_;
    u32 requested_width_ = 240;
    u32 presented_width_ = 240;
    u32 next_line_ = 0;
    u64 generation_ = 1;
    bool margins_announced_ = false;
    bool restore_pending_ = false;
    bool frame_available_ = false;
};

}  // namespace vantle
