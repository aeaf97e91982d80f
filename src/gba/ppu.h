// The picture unit's timing interface: the line and dot counters that the I/O block reads
// for the live DISPSTAT flags and VCOUNT, and the affine reference-point reload requests it
// raises. The line renderer extends this class with dot ticking, drawing and frames.
// Emulation thread only.
#pragma once

#include "common/types.h"

namespace gba {

class GbaPpu {
public:
    // Internal reference point of one affine background (20.8 fixed point, 28 bits used).
    struct AffineLatch {
        s32 x = 0;
        s32 y = 0;
        u8 x_loaded = 0;
        u8 y_loaded = 0;
        u8 x_reload_pending = 0;
        u8 y_reload_pending = 0;
    };

    u32 line = 0;   // current line, 0..227
    u32 dot = 0;    // current dot within the line, 0..307 (4 cycles each)
    u16 vcount = 0; // the line as VCOUNT reads it
    AffineLatch affine_latch[2];  // BG2, BG3

    // A write to any byte of BG2X/BG2Y/BG3X/BG3Y makes the internal reference point reload
    // from the register before the next line is drawn.
    void note_affine_reference_write(unsigned background, bool y) {
        if (background != 2 && background != 3) return;
        AffineLatch& latch = affine_latch[background - 2];
        if (y) {
            latch.y_reload_pending = 1;
        } else {
            latch.x_reload_pending = 1;
        }
    }
};

}  // namespace gba
