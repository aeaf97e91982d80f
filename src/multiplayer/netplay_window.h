// The window the netplay run shows its match in, as the run needs it. The session, which owns
// the program's window library, hands the run a way to make one (GbaNetplayBoot::make_window).
#pragma once

#include "common/types.h"

namespace vantle {

// One pump's result.
struct GbaNetplayWindowInput {
    bool quit = false;         // the window was closed, a quit signal, or Escape
    bool escape = false;       // the quit came from Escape
    bool terminating = false;  // the program is being ended
    bool save = false;         // a save-slot key (Shift+F1 ...)
    u16 keys = 0x3FF;          // KEYINPUT, active low
};

class GbaNetplayWindow {
public:
    virtual ~GbaNetplayWindow() = default;
    virtual bool open(int scale, int width, int height, const char* title, const char* screen, bool linear_filter,
                      bool sharp_scaler, bool resize_driven_view, bool resizable, int audio_rate) = 0;
    // "config.ini" and "keybinds.ini" in `directory`, assist tools off, fast-forward 4.
    virtual void load_input_config(const char* directory) = 0;
    virtual void set_fullscreen(int mode) = 0;
    virtual void set_volume(int percent) = 0;
    virtual void set_fps_readout(bool on) = 0;
    virtual GbaNetplayWindowInput pump() = 0;
    // The last pump's window hotkeys: fullscreen (to `fullscreen_mode`, or 1), and unless
    // `fullscreen_only` window scale +-1, volume +-5 and the frame-rate readout.
    virtual void apply_hotkeys(int fullscreen_mode, bool fullscreen_only) = 0;
    virtual bool set_surface_size(int width, int height) = 0;
    virtual void set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom) = 0;
    virtual bool drawable_size(int* width, int* height) = 0;
    virtual void set_title(const char* title) = 0;
    // RGB888 rows top-down.
    virtual void present(const u8* pixels, unsigned width, unsigned height) = 0;
    // 0xFFRRGGBB, for the next present only.
    virtual void set_external_frame(const u32* pixels, unsigned width, unsigned height) = 0;
    virtual void push_audio_block(const s16* samples, u64 count, u32 rate) = 0;
};

}  // namespace vantle
