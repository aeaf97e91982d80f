// The online menu: opening and closing, the per-frame step run by the input hook, the rows of
// each screen and the room control messages.
#pragma once

#include <string>
#include <vector>

#include "online_layer/layer_state.h"

namespace qel::online {

struct Row {
    u32 action = 0;
    s32 index = 0;
    std::string label;
    bool enabled = true;
};

struct KeyPresses {
    bool up = false, down = false, left = false, right = false, ok = false, enter = false, back = false,
         erase = false;
    std::string typed;
};

struct MouseState {
    bool moved = false;
    bool click = false;
    bool right_click = false;
    s32 hit = -1000;
    s32 wheel = 0;
};

void open_menu();
void close_menu();
void ensure_client();
void menu_step();
std::vector<Row> rows();
void choose(const Row& row);
void change_setting(const Row& row, int direction);
void send_settings();
// Mode, n and the n option indexes, as the settings and start messages carry them.
std::vector<u8> settings_payload();
void show_message(const std::string& text, Screen back_screen);
std::string upper(const std::string& text);
bool local_hosts();
void room_message(zorazoriz::RoomClient::Channel channel, u32 sender, const u8* data, int length);
// The modes from the cartridge's four mode menus (empty texts where ids do not resolve).
std::vector<Mode> read_modes(const u8* rom, u64 size);

// The match launch (launch.cpp): START, the start step and the relaunch.
void start_match();
void start_step();

}  // namespace qel::online
