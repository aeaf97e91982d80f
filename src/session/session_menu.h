// The windowed session's settings menu: the standard catalogue's window items and the session's
// own (resolution, scanlines, state slot, assist tools, enhanced audio, FPS readout), then the
// game's items. Changes apply at once through the window's setters; requests that must wait for
// a frame boundary (slot save and load, rewind, quit, view mode) are left in the context for the
// host service and the view step. Twelve values are kept in "config.ini" [Menu] and applied at
// the next start unless their command-line option was given. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "host/host_window.h"
#include "session/host_service.h"
#include "session/run_options.h"

struct RecompRuntimeUi;
struct RecompRuntimeUiItem;

namespace gba {
class GbaAudio;
}

namespace vantle::session {

// What stands behind the menu's callbacks, one per session.
struct RuntimeUiContext {
    HostWindow* window = nullptr;
    gba::GbaAudio* sound = nullptr;  // "audio.enhanced"; null: not offered
    RecompRuntimeUi* menu = nullptr;
    float* gyro_sensitivity = nullptr;  // null: "input.gyro_sensitivity" not handled here
    s32* resolution_scale = nullptr;    // null: "graphics.resolution_scale" not handled here
    s32 view_mode = 0;                  // 0 native, 1 fixed widescreen, 2 adaptive
    bool view_mode_changed = false;     // consumed by the view step
    s32 state_slot = 1;
    s32 state_slot_count = 9;
    // The one-shot requests (pending slots, rewind, quit) and the assist switches the host
    // service reads; never null once the menu is attached.
    HostServiceMenu* requests = nullptr;
    s64 quit_deadline_ns = 0;  // steady clock; 0: none
    bool assist_tools_present = false;
    const RunOptions* options = nullptr;
    std::string config_path;  // empty: nothing is saved or read
    bool save_failure_reported = false;
    s64 (*clock_ns)() = nullptr;  // null: the steady clock
};

// The menu's callbacks (the context is the menu's user pointer).
int runtime_ui_get(void* context, const RecompRuntimeUiItem* item, int32_t* value);
int runtime_ui_set(void* context, const RecompRuntimeUiItem* item, int32_t value);
int runtime_ui_action(void* context, const RecompRuntimeUiItem* item);
int runtime_ui_enabled(void* context, const RecompRuntimeUiItem* item);
int runtime_ui_get_text(void* context, const RecompRuntimeUiItem* item, char* buffer, uint64_t size);
int runtime_ui_set_text(void* context, const RecompRuntimeUiItem* item, const char* text);
// Applies one value of a key the session owns: 1, or -1 for a key it does not handle. Never
// writes the file.
int runtime_ui_set_engine(RuntimeUiContext& context, const char* key, int32_t value);
// Applies the saved [Menu] values, except those whose option is in given_flags (long options as
// the command line saw them). Messages for values that are not whole numbers and for a file that
// is not read.
void apply_saved_menu(RuntimeUiContext& context, const std::vector<std::string>& given_flags);

// What the session hands the menu besides the window and the run options.
struct SessionMenuLinks {
    gba::GbaAudio* sound = nullptr;
    float* gyro_sensitivity = nullptr;
    s32* resolution_scale = nullptr;  // offered only when the run options carry a ground-layer predicate
    HostServiceMenu* requests = nullptr;  // null: the menu keeps its own
    s32 view_mode = 0;
};

class SessionMenu {
public:
    SessionMenu() = default;
    ~SessionMenu();
    SessionMenu(const SessionMenu&) = delete;
    SessionMenu& operator=(const SessionMenu&) = delete;

    // Creates the menu and attaches it to the open window; false (and no menu) when it cannot be made.
    bool attach(HostWindow& window, const RunOptions& options, const SessionMenuLinks& links = {});
    // Sets the settings file and applies its saved values.
    void load_saved(const std::string& config_path, const std::vector<std::string>& given_flags);
    // Detaches the menu from the window and destroys it.
    void release();
    RecompRuntimeUi* menu() const { return context_.menu; }
    RuntimeUiContext& context() { return context_; }

private:
    RuntimeUiContext context_;
    HostServiceMenu own_requests_;
};

struct Session;
// Builds the windowed session's menu on its open window (after the input settings are read),
// then applies the saved values of the base directory's "config.ini".
void attach_session_menu(Session& session);

}  // namespace vantle::session
