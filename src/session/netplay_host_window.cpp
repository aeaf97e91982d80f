/*
 * Adapts `HostWindow` to the interface the netplay run drives. Most calls pass straight through;
 * the exception is input, where `pump` keeps the full result in `last_`, returns a reduced form of
 * it, and leaves the hotkeys for `apply_hotkeys` to carry out. The run should therefore call
 * `apply_hotkeys` once after each `pump`.
 */
#include "session/netplay_host_window.h"

#include "host/host_window.h"

namespace vantle::session {

namespace {

class NetplayHostWindow final : public GbaNetplayWindow {
public:
    bool open(int scale, int width, int height, const char* title, const char* screen, bool linear_filter,
              bool sharp_scaler, bool resize_driven_view, bool resizable, int audio_rate) override {
        return window_.open(scale, width, height, title, screen, linear_filter, sharp_scaler, resize_driven_view,
                            resizable, audio_rate);
    }
    void load_input_config(const char* directory) override {
        window_.load_input_config(directory, false, 4, "config.ini", "keybinds.ini");
    }
    void set_fullscreen(int mode) override { window_.set_fullscreen(mode); }
    void set_volume(int percent) override { window_.set_volume(percent); }
    void set_fps_readout(bool on) override { window_.set_fps_readout(on); }
    GbaNetplayWindowInput pump() override {
        // Replaces the previous input, so hotkeys not applied before the next pump are lost.
        last_ = window_.pump();
        GbaNetplayWindowInput in;
        in.quit = last_.quit != 0;
        in.escape = last_.escape != 0;
        in.terminating = last_.terminating != 0;
        // The slot number is reduced to a yes or no.
        in.save = last_.save_slot != 0;
        in.keys = last_.keys;
        return in;
    }
    // Does not clear `last_`: a second call without a pump in between repeats the actions, which
    // would switch fullscreen back again.
    void apply_hotkeys(int fullscreen_mode, bool fullscreen_only) override {
        // Any fullscreen mode goes back to windowed (0). From windowed it enters the configured
        // mode, or mode 1 when the configured one is 0, since otherwise the key would do nothing.
        if (last_.hotkey_fullscreen) window_.set_fullscreen(window_.fullscreen() != 0 ? 0 : (fullscreen_mode != 0 ? fullscreen_mode : 1));
        // Leaves the size, volume and readout keys without effect.
        if (fullscreen_only) return;
        if (last_.hotkey_window_bigger) window_.adjust_scale(+1);
        if (last_.hotkey_window_smaller) window_.adjust_scale(-1);
        if (last_.hotkey_volume_up) window_.set_volume(window_.volume() + 5);
        if (last_.hotkey_volume_down) window_.set_volume(window_.volume() - 5);
        if (last_.hotkey_display_perf) window_.set_fps_readout(!window_.fps_readout());
    }
    bool set_surface_size(int width, int height) override { return window_.set_surface_size(width, height); }
    void set_view_margins(unsigned left, unsigned right, unsigned top, unsigned bottom) override {
        window_.set_view_margins(left, right, top, bottom);
    }
    bool drawable_size(int* width, int* height) override { return window_.drawable_size(width, height); }
    void set_title(const char* title) override { window_.set_title(title); }
    void present(const u8* pixels, unsigned width, unsigned height) override { window_.present(pixels, width, height); }
    void set_external_frame(const u32* pixels, unsigned width, unsigned height) override {
        window_.set_external_frame(pixels, width, height);
    }
    void push_audio_block(const s16* samples, u64 count, u32 rate) override {
        window_.push_audio_block(samples, count, rate);
    }

private:
    // Held by value, so the window lives exactly as long as this adapter.
    HostWindow window_;
    HostInput last_;
};

}  // namespace

// The caller owns the result and sees only the interface. The window is not opened here; that
// takes a call to `open`.
std::unique_ptr<GbaNetplayWindow> make_netplay_host_window() { return std::make_unique<NetplayHostWindow>(); }

}  // namespace vantle::session
