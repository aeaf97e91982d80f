// The program's window onto the player. This build has no window yet: the facade is the
// closed window, which ignores setters, answers getters with their closed defaults and
// cannot be opened, so every session runs headless.
#pragma once

#include <cstdint>

#include "common/types.h"

namespace vantle {

class HostWindow {
public:
    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    static bool is_available();
    bool open(int scale, int width, int height, const char* title, const char* screen, bool linear_filter,
              bool sharp_scaler, bool resize_driven_view, bool resizable, int audio_rate);
    void close();
    void service_events();

    void present(const u8* frame, unsigned width, unsigned height);
    void present(const u8* frame);
    void set_external_frame(const u32* pixels, unsigned width, unsigned height);
    void push_audio_stereo_block(const int16_t* samples, u64 frames, u32 rate);
    void reset_audio();
    bool drawable_size(int* width, int* height);

    void set_integer_scale(bool on);
    void set_scanlines(bool on, int strength);
    void set_fullscreen(int mode);
    void set_volume(int percent);
    void set_fps_readout(bool on);
    void set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom);
    int fast_forward_multiplier() const;

private:
    bool open_ = false;
};

}  // namespace vantle
