// The online layer's process-wide state, shared by its files: the identity the menu and the
// match launch use, the cartridge view, the injected test input and the menu itself.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "online/room_client.h"
#include "online_draw/rom_view.h"
#include "session/run_options.h"

namespace qel::online {

struct Identity {
    std::string exe;
    std::string build;
    std::string name = "Player";
    std::string server;
    std::string save_path;
    std::filesystem::path ini;
    std::string end_message;
    bool in_match = false;
};

struct MatchEnd {
    bool ended = false;
    bool left_here = false;
    std::string reason;
};

struct TestInput {
    std::string key;
    std::string text;
    s32 mx = -1;
    s32 my = -1;
    s32 click = 0;
    s32 right = 0;
};

enum class Screen : s32 {
    closed = 0,
    home = 1,
    name_entry = 2,
    code_entry = 3,
    room_list = 4,
    room_screen = 5,
    chat_entry = 6,
    starting = 7,
    message_box = 8,
};

struct Ui {
    struct Hit {
        s32 x0, y0, x1, y1, id;
    };
    Screen screen = Screen::closed;
    Screen back_screen = Screen::home;
    s32 cursor = 0;
    s32 top = 0;
    std::string entry;
    std::string message;
    std::unique_ptr<zorazoriz::RoomClient> client;
    bool want_create = false;
    u16 want_join = 0;
    bool want_list = false;
    s32 mode = 0;
    std::array<u8, 8> values{};
    u32 match_id = 0;
    u32 peer = 0;
    s64 last_start_ms = 0;
    s64 last_settings_ms = 0;
    s64 start_deadline_ms = 0;
    bool start_acked = false;
    std::vector<std::pair<std::string, bool>> outbox;
    bool release_after_close = false;
    bool release_after_open = false;
    std::vector<Hit> hits;
    s32 scale = 1;
    s32 width = 0;
    s32 height = 0;
    s32 mouse_x = -1;
    s32 mouse_y = -1;
};

struct ModeSetting {
    std::string label;
    std::vector<std::string> options;
};
struct Mode {
    std::string name;
    std::vector<ModeSetting> settings;
};

Identity& identity();
MatchEnd& match_end();
TestInput& test_input();
Ui& ui();
std::vector<Mode>& modes();


constexpr const char kDefaultServer[] = "localhost:27889";

// Reads the command line and the settings file, chains the hooks, enables the plug-ins.
void install(vantle::RunOptions* options, int argc, char** argv, const char* build_tag);

}  // namespace qel::online
