// Installation: the identity from the command line and the settings file, the hooks chained in
// front of the game's, and the plug-ins switched on. The present hook draws the open menu over
// the game's picture; the input hook runs the menu and keeps its keys from the game.
#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "gba/bus.h"
#include "online_layer.h"
#include "online_draw/canvas.h"
#include "online_draw/console_picture.h"
#include "online_layer/draw.h"
#include "online_layer/launch.h"
#include "online_layer/menu.h"
#include "online_layer/menu_input.h"
#include "online_layer/rom_patch_hooks.h"
#include "online_layer/settings_file.h"
#include "pc_controls.h"
#include "runtime/runtime_internal.h"

namespace qel::online {
namespace {

// The hooks that were set before ours, called through so that the game keeps its own behaviour;
// null when there was none.
int (*g_prev_present)(vantle::RunOptions::PresentFrame* frame) = nullptr;
u16 (*g_prev_input)(const vantle::TouchFrameInfo* touch) = nullptr;
// The presented frame's output points into this buffer after the hook returns, so it cannot be a
// local.
std::vector<u32> g_image;

std::string running_executable(const char* argv0) {
    std::string exe = "qel";
    if (argv0 != nullptr && *argv0 != '\0') {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(argv0, error);
        if (!error) exe = absolute.string();
    }
    // The kernel's link wins over argv[0] when it can be read. readlink adds no terminating zero,
    // so the returned length sets the end of the string.
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length > 0) exe.assign(buffer.data(), static_cast<std::size_t>(length));
    return exe;
}

// Runs the earlier hook first, so that the menu lies over its picture. With the menu closed that
// hook's result passes through unchanged; with it open the answer is 1 and the output is ours.
int present_frame(vantle::RunOptions::PresentFrame* frame) {
    const int previous = g_prev_present != nullptr ? g_prev_present(frame) : 0;
    Ui& u = ui();
    if (u.screen == Screen::closed) return previous;
    refresh_rom();
    s32 w = 0, h = 0;
    if (previous != 0 && frame->output != nullptr) {
        w = frame->output_width;
        h = frame->output_height;
        g_image.assign(frame->output, frame->output + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    } else {
        w = std::max<s32>(frame->drawable_width, 240);
        h = std::max<s32>(frame->drawable_height, 160);
        // The picture is described as a fixed 240x160, so a smaller view is passed as no pixels;
        // reading that size from it would run past its edge.
        const bool whole = frame->frame != nullptr && frame->view_width >= 240 && frame->view_height >= 160;
        const ConsolePicture console{whole ? frame->frame : nullptr, 240, 160, static_cast<s32>(frame->view_width)};
        // The largest whole scale that fits, at least 1: 1000x700 gives min(4, 4) = 4.
        draw_console_picture(g_image, w, h, console, std::max(1, std::min(w / 240, h / 160)));
    }
    u.scale = canvas_scale(h);
    u.width = w;
    u.height = h;
    Canvas canvas{g_image.data(), w, h, u.scale};
    draw(canvas);
    frame->output = g_image.data();
    frame->output_width = w;
    frame->output_height = h;
    return 1;
}


// Works in three states: closed passes input to the earlier hook, open runs the menu, and just
// closed waits for releases. GBA key bits are 0 when pressed, so 0x3FF means no key.
u16 input_frame(const vantle::TouchFrameInfo* touch) {
    gba::GbaBus* bus = vantle::active_bus();
    Ui& u = ui();
    Identity& id = identity();
    // Shown once, as soon as a bus exists and the menu is closed. The text is cleared even if the
    // menu did not open.
    if (!id.end_message.empty() && bus != nullptr && u.screen == Screen::closed) {
        open_menu();
        if (u.screen != Screen::closed) show_message(id.end_message, Screen::home);
        id.end_message.clear();
    }
    if (u.screen == Screen::closed && !u.release_after_close)
        return g_prev_input != nullptr ? g_prev_input(touch) : 0x3FF;
    if (bus != nullptr) bus->io.set_host_keys_blocked(true);
    if (u.screen != Screen::closed) {
        if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_ShowCursor(SDL_ENABLE);
        menu_step();
        return 0x3FF;
    }
    qel_mouse_wheel_take();
    // The key or button that closed the menu may still be down. The block stays until everything
    // is up, or the game would see that press.
    if (bus != nullptr && bus->io.host_keys != 0x3FF) return 0x3FF;
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && anything_held()) return 0x3FF;
    u.release_after_close = false;
    if (bus != nullptr) bus->io.set_host_keys_blocked(false);
    return 0x3FF;
}

}  // namespace

void install(vantle::RunOptions* options, int argc, char** argv, const char* build_tag) {
    Identity& id = identity();
    id.build = build_tag != nullptr ? build_tag : "";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Checked before the test for a following argument because its value is not used; the
        // options below read the next one.
        if (argument == "--online-resume") id.in_match = true;
        if (i + 1 >= argc) continue;
        if (argument == "--save-path") id.save_path = argv[i + 1];
        if (argument == "--online-ended") id.end_message = argv[i + 1];
    }
    if (options->netplay_launch != nullptr && options->netplay_launch->enabled) {
        options->netplay_launch->escape_closes = false;
        options->netplay_launch->finished_hook = match_finished;
    }
    id.exe = running_executable(argc > 0 ? argv[0] : nullptr);
    id.ini = std::filesystem::path(id.exe).parent_path() / "qel_online.ini";
    read_settings(id.ini, id.name, id.server);
    // The old hooks must be saved before ours replace them. Install has to run once: a second run
    // would save our hooks as their own predecessors, and they would call themselves without end.
    g_prev_present = options->present_frame;
    g_prev_input = options->input;
    options->present_frame = present_frame;
    options->input = input_frame;
    if (g_hooks_registered) gba_mod_set_function_hook_enabled(kPluginName, 1);
}

// 539 rows give 1, 720 give 2 and 1080 give 4.
s32 canvas_scale(s32 height) { return height < 540 ? 1 : height / 270; }

}  // namespace qel::online

void qel_online_install(vantle::RunOptions* options, int argc, char** argv, const char* online_tag) {
    qel::online::install(options, argc, argv, online_tag);
}
