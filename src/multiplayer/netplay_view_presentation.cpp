#include "multiplayer/netplay_view_presentation.h"

#include <algorithm>
#include <stdexcept>

namespace vantle {

GbaNetplayPresentation::GbaNetplayPresentation(GbaNetplayViewPolicy policy, bool affine_filter,
                                               u32 internal_resolution)
    : policy_(policy) {
    ppu_.wide_view.affine_filter_enabled = affine_filter ? 1 : 0;
    if (internal_resolution > 1 && policy_.affine_predicate == nullptr)
        throw std::invalid_argument("game does not support higher internal resolution");
    ppu_.set_internal_resolution(internal_resolution, policy_.affine_predicate);
}

// Closes an announcement still open, so the game is not left with margins that no longer apply.
GbaNetplayPresentation::~GbaNetplayPresentation() {
    if (margins_announced_ && policy_.on_margins_cleared != nullptr) policy_.on_margins_cleared();
}

void GbaNetplayPresentation::request_width(u32 width) {
    // The policy's maximum is clamped first, so a maximum below 240 still permits the native
    // width.
    const u32 limit = std::clamp<u32>(policy_.max_width, 240, 1280);
    if (width < 240 || width > limit || (width != 240 && !policy_.allow_wide))
        throw std::invalid_argument("unsupported netplay presentation width");
    requested_width_ = width;
}

const gba::GbaHighResolutionFrame* GbaNetplayPresentation::high_resolution_picture() const {
    const gba::GbaHighResolutionFrame* frame = ppu_.high_resolution.get();
    // A high-resolution frame without pixels counts as absent, so pixels and dimensions all fall
    // back to the normal picture together.
    return frame != nullptr && frame->pixels() != nullptr ? frame : nullptr;
}

const u8* GbaNetplayPresentation::pixels() const {
    if (!frame_available_) return nullptr;
    if (const gba::GbaHighResolutionFrame* frame = high_resolution_picture()) return frame->pixels();
    return ppu_.latched_framebuffer();
}

u32 GbaNetplayPresentation::width() const {
    const gba::GbaHighResolutionFrame* frame = high_resolution_picture();
    return frame != nullptr ? frame->scale * frame->width : presented_width_;
}

u32 GbaNetplayPresentation::height() const {
    const gba::GbaHighResolutionFrame* frame = high_resolution_picture();
    return frame != nullptr ? frame->scale * frame->height : 160;
}

// Line 0: a restore since the last frame withdraws announced margins, then the requested
// width becomes this frame's.
void GbaNetplayPresentation::start_frame(const gba::GbaPpu& source, const gba::PictureMemory& memory) {
    if (restore_pending_) {
        if (margins_announced_ && policy_.on_margins_cleared != nullptr) policy_.on_margins_cleared();
        margins_announced_ = false;
        restore_pending_ = false;
    }
    const u32 extra = requested_width_ - 240;
    // An odd extra column goes to the right: width 373 has 133 extra, split into 66 and 67.
    const u32 left = extra / 2;
    const u32 right = extra - left;
    ppu_.set_view_margins(left, right, 0, 0);
    // A later width change is not announced again; the game learns the new margins from the
    // per-frame callback. After a restore the flag is clear, so wide margins are announced anew in
    // this same call.
    if (extra != 0 && !margins_announced_) {
        if (policy_.on_margins != nullptr) policy_.on_margins(left, right);
        // Set even when there is no margin callback, because the per-frame and cleared callbacks
        // depend on this flag.
        margins_announced_ = true;
    }
    if (margins_announced_ && policy_.on_frame != nullptr) {
        GbaNetplayViewFrame frame;
        frame.frame = source.frame_counter;
        frame.width = requested_width_;
        frame.left = left;
        frame.right = right;
        frame.io_registers = memory.io;
        frame.generation = generation_;
        policy_.on_frame(&frame);
    }
}

void GbaNetplayPresentation::scanline(const gba::GbaPpu& source, unsigned line, unsigned short dispcnt,
                                      const gba::PictureMemory& memory) {
    // Lines come strictly in order; a frame restarts only at line 0.
    if (line != 0 && line != next_line_) return;
    if (line == 0) {
        next_line_ = 0;
        start_frame(source, memory);
    }
    ppu_.render_presentation_scanline(source, line, dispcnt, memory);
    next_line_ = line + 1;
}

void GbaNetplayPresentation::frame_ready() {
    // A frame with missing lines is dropped, and any picture published earlier stays available.
    if (next_line_ != 160) return;
    ppu_.mark_framebuffer_latched();
    frame_available_ = true;
    next_line_ = 0;
    presented_width_ = 240 + ppu_.margin_left + ppu_.margin_right;
}

void GbaNetplayPresentation::restored() {
    ++generation_;
    restore_pending_ = true;
    frame_available_ = false;
    next_line_ = 0;
    if (ppu_.high_resolution) ppu_.high_resolution->invalidate();
}

}  // namespace vantle
