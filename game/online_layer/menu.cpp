// The online menu's state machine: screens, rows and their actions, text entry, the room
// control messages and the per-frame step.
#include "online_layer/menu.h"

#include <SDL.h>

#include <algorithm>

#include "gba/bus.h"
#include "image_words.h"
#include "online_draw/canvas.h"
#include "online_layer/launch.h"
#include "online_layer/menu_input.h"
#include "online_layer/settings_file.h"
#include "pc_controls.h"
#include "runtime/runtime_internal.h"

namespace qel::online {
namespace {

using zorazoriz::RoomClient;

// Image offsets of the records read_modes walks. The position in this array is the mode index that
// u.mode holds and that the settings messages carry, so the order must not change.
constexpr u64 kModeMenus[4] = {0x334534, 0x334930, 0x334D2C, 0x335128};

u32 word_at(const u8* data, u64 offset) { return image_word(data, offset); }

s64 now() { return static_cast<s64>(zorazoriz::now_ms()); }

// An id that is not in the member list gives an empty name, not an error, so a chat line from that
// sender is still added.
std::string member_name(const RoomClient& client, u32 id) {
    for (const zorazoriz::Member& member : client.members)
        if (member.id == id) return member.name;
    return {};
}

// The caller must already have checked that length is greater than count_at. The count in the
// message is capped at 8 and the loop also stops at the end of the data: with count_at 2, length 5
// and a count of 4, only data[3] and data[4] are stored and the other values keep what they had.
void take_values(const u8* data, int length, int count_at) {
    Ui& u = ui();
    const int count = std::min<int>(data[count_at], 8);
    for (int k = 0; k < count && count_at + 1 + k < length; ++k) u.values[static_cast<std::size_t>(k)] = data[count_at + 1 + k];
}

void confirm_entry() {
    Ui& u = ui();
    Identity& id = identity();
    switch (u.screen) {
        case Screen::name_entry: {
            // Trailing spaces are cut first, so a name made only of spaces counts as empty and the
            // old name stays in use and in the settings.
            std::string name = u.entry;
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) {
                id.name = name;
                write_settings(id.ini, id.name, id.server);
            }
            // Outside a room a new connection carries the new name.
            if (u.client != nullptr && u.client->room == 0) {
                u.client->disconnect();
                u.client.reset();
            }
            // ensure_client keeps a client that is connecting or connected, so only the reset
            // above makes it connect again under the new name. Inside a room the live client stays
            // as it is.
            ensure_client();
            u.screen = Screen::home;
            break;
        }
        case Screen::code_entry:
            // text_entry lets only digits through on this screen, so four characters are enough
            // for std::stoi to succeed, and the largest result, 9999, fits in u16. An entry of
            // 0042 becomes 42.
            if (u.entry.size() != 4) return;
            ensure_client();
            // The join is only noted here because the connection may still be coming up; menu_step
            // sends it once the client is connected.
            u.want_join = static_cast<u16>(std::stoi(u.entry));
            show_message("joining...", Screen::home);
            break;
        case Screen::chat_entry: {
            const Screen back = u.back_screen;
            if (!u.entry.empty()) {
                ensure_client();
                const bool room = u.client != nullptr && u.client->room != 0;
                // Without a connection the line waits in the outbox together with its room flag,
                // and menu_step sends it later.
                if (u.client != nullptr && u.client->state == RoomClient::State::connected)
                    u.client->say(u.entry, room);
                else
                    u.outbox.emplace_back(u.entry, room);
            }
            u.entry.clear();
            u.screen = back;
            break;
        }
        default:
            break;
    }
}

// Typed characters are added before erase, back and enter are looked at, so a character typed in
// the same frame as enter belongs to the confirmed text. Back is tested before enter and wins when
// both arrive. The hits -11 and -10 stand for back and enter with the mouse.
void text_entry(const KeyPresses& keys, const MouseState& mouse) {
    Ui& u = ui();
    const std::size_t maximum = u.screen == Screen::name_entry ? 15 : u.screen == Screen::code_entry ? 4 : 120;
    for (const char c : keys.typed) {
        if (u.entry.size() >= maximum) break;
        // A character that is not a digit is skipped without ending the loop, so typing 1a2 in one
        // frame still enters 12.
        if (u.screen == Screen::code_entry && (c < '0' || c > '9')) continue;
        u.entry.push_back(c);
    }
    if (keys.erase && !u.entry.empty()) u.entry.pop_back();
    // Chat can be opened from several screens and returns to the one it came from; the other two
    // entries go back to home.
    const Screen back = u.screen == Screen::chat_entry ? u.back_screen : Screen::home;
    if (keys.back || mouse.right_click || (mouse.click && mouse.hit == -11)) {
        u.screen = back;
        return;
    }
    if (keys.enter || (mouse.click && mouse.hit == -10)) confirm_entry();
}

// Rows with actions 6 and 7, the mode and its options, are stepped through change_setting and have
// no case in choose.
bool setting_row(const Row& row) { return row.action == 6 || row.action == 7; }

void row_navigation(const KeyPresses& keys, const MouseState& mouse) {
    Ui& u = ui();
    const std::vector<Row> all = rows();
    if (all.empty()) return;
    const s32 count = static_cast<s32>(all.size());
    const bool on_row = mouse.hit >= 0 && mouse.hit < count;
    s32 row = u.cursor;
    bool click = mouse.click;
    // The pointer takes the cursor only when it moves or clicks, so a mouse resting on a row does
    // not undo a move made with the keys.
    if (on_row && (mouse.moved || mouse.click)) row = mouse.hit;
    if (!on_row) click = false;
    // Adding count keeps the remainder from going negative: from row 0 of 6, up gives (0 - 1 + 6)
    // % 6 = 5.
    if (keys.up) row = (row - 1 + count) % count;
    if (keys.down) row = (row + 1) % count;
    // The row list is rebuilt on each call and can be shorter than before, for example after the
    // room list changed, so the cursor is limited before it is used as an index.
    u.cursor = std::min(row, count - 1);
    // The row is fixed here, in the local list: a wheel move below does not change what ok or a
    // click acts on in this frame, and the reference stays valid when choose switches screens.
    const Row& r = all[static_cast<std::size_t>(u.cursor)];
    // Over an enabled setting the wheel changes the value by one step, however far it turned.
    // Elsewhere it moves the cursor, up for a positive value, and stops at the ends where the keys
    // would wrap.
    if (mouse.wheel != 0) {
        if (r.enabled && setting_row(r) && on_row)
            change_setting(r, mouse.wheel > 0 ? 1 : -1);
        else
            u.cursor = std::clamp(u.cursor - mouse.wheel, 0, count - 1);
    }
    // No test of the row is needed, because change_setting ignores rows that are not settings.
    if (keys.left) change_setting(r, -1);
    if (keys.right) change_setting(r, 1);
    if (keys.ok) {
        if (setting_row(r)) change_setting(r, 1);
        else choose(r);
    } else if (click) {
        if (setting_row(r)) {
            // mouse_x is already divided by the scale, so the middle must be too: with a width of
            // 960 and a scale of 2, an x below 240 steps back and the rest steps forward.
            const bool left = u.mouse_x >= 0 && u.width > 0 && u.mouse_x < u.width / u.scale / 2;
            change_setting(r, left ? -1 : 1);
        } else {
            choose(r);
        }
    }
    if (keys.back || mouse.right_click) {
        if (u.screen == Screen::room_screen) {
            if (u.client != nullptr) u.client->leave_room();
            // Leaving the room screen at once keeps menu_step from finding it without a room and
            // reporting that the room closed.
            u.screen = Screen::home;
        } else if (u.screen == Screen::room_list) {
            u.screen = Screen::home;
        } else if (u.screen == Screen::home) {
            close_menu();
        }
        u.cursor = 0;
    }
}


}  // namespace

// The result has one entry for each record, since a record beyond the end of the image adds an
// empty Mode. open_menu depends on this when it asks for exactly four.
std::vector<Mode> read_modes(const u8* data, u64 size) {
    std::vector<Mode> result;
    for (const u64 record : kModeMenus) {
        Mode mode;
        if (record + 8 > size) {
            result.push_back(mode);
            continue;
        }
        mode.name = cartridge_text(data, size, word_at(data, record));
        // Item 0 is skipped, so a count of 3 reads items 1 and 2, the first of them at record +
        // 152. The cap of 7 allows at most six settings.
        const u32 items = std::min<u32>(word_at(data, record + 4), 7);
        for (u32 i = 1; i < items; ++i) {
            const u64 item = record + 8 + 144u * i;
            if (item + 144 > size) break;
            ModeSetting setting;
            setting.label = cartridge_text(data, size, word_at(data, item + 4));
            // Option texts also start at 1, with the first id at item + 20. The cap of 16 puts the
            // last one at item + 80, still within the 144 bytes checked above.
            const u32 options = std::min<u32>(data[item + 13], 16);
            for (u32 k = 1; k <= options; ++k) setting.options.push_back(cartridge_text(data, size, word_at(data, item + 16 + 4u * k)));
            // A setting is kept only with a label and at least one option. rows and change_setting
            // divide by the option count and rely on it not being zero.
            if (!setting.label.empty() && !setting.options.empty()) mode.settings.push_back(setting);
        }
        result.push_back(mode);
    }
    return result;
}

std::string upper(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

// back_screen is shared with the chat entry, so a message also replaces the screen that a chat
// would have returned to.
void show_message(const std::string& text, Screen back_screen) {
    Ui& u = ui();
    u.message = upper(text);
    u.back_screen = back_screen;
    u.screen = Screen::message_box;
}

// A true result also means that the client exists and is in a room; rows uses the client on that
// basis when it adds START.
bool local_hosts() {
    const Ui& u = ui();
    return u.client != nullptr && u.client->room != 0 && u.client->self_id == u.client->host_id;
}

void open_menu() {
    refresh_rom();
    // The modes are read once and then kept for later openings. If there is no image to read them
    // from, the list stays empty and the menu does not open.
    if (rom().data != nullptr && modes().empty()) modes() = read_modes(rom().data, rom().size);
    if (modes().size() != 4) return;
    Ui& u = ui();
    u.screen = Screen::home;
    u.cursor = 0;
    u.outbox.clear();
    // Makes menu_step ignore input until everything is released, so the press that opened the menu
    // does not also choose its first row.
    u.release_after_open = true;
    qel_menu_mouse_reset();
    ensure_client();
}

void close_menu() {
    Ui& u = ui();
    if (u.client != nullptr) u.client->disconnect();
    u.client.reset();
    u.screen = Screen::closed;
    u.release_after_close = true;
    qel_menu_mouse_reset();
}

// A client in any state but connecting or connected is replaced, so references to the old one must
// not be kept across this call. Afterwards u.client is not null, which choose relies on.
void ensure_client() {
    Ui& u = ui();
    if (u.client != nullptr && (u.client->state == RoomClient::State::connecting ||
                                u.client->state == RoomClient::State::connected))
        return;
    u.client = std::make_unique<RoomClient>();
    // Set before connect, so that the client has its receiver from the start of the connection.
    u.client->callback = room_message;
    const Identity& id = identity();
    u.client->connect(id.server, id.name, id.build, 0);
}

// Rows are built from the current state on each call and hold no state of their own. The action
// number is what choose and change_setting switch on, and index tells them which room or setting
// is meant.
std::vector<Row> rows() {
    const Ui& u = ui();
    std::vector<Row> result;
    switch (u.screen) {
        case Screen::home:
            result = {{0, 0, "HOST A GAME", true}, {1, 0, "FIND GAMES", true},        {2, 0, "JOIN BY CODE", true},
                      {3, 0, "NAME: " + upper(identity().name), true}, {4, 0, "CHAT", true}, {5, 0, "BACK", true}};
            break;
        case Screen::room_list:
            if (u.client != nullptr)
                for (std::size_t i = 0; i < u.client->rooms.size(); ++i) {
                    const zorazoriz::RoomInfo& room = u.client->rooms[i];
                    // A full room stays in the list but is disabled, so choose ignores it. A room
                    // abc with 1 of 2 players and code 4321 reads ABC  1/2  4321.
                    result.push_back({10, static_cast<s32>(i),
                                      upper(room.name) + "  " + std::to_string(room.players) + "/" +
                                          std::to_string(room.capacity) + "  " + std::to_string(room.code),
                                      room.players < room.capacity});
                }
            result.push_back({1, 0, "REFRESH", true});
            result.push_back({5, 0, "BACK", true});
            break;
        case Screen::room_screen: {
            const bool host = local_hosts();
            const std::vector<Mode>& all = modes();
            const Mode* mode = static_cast<std::size_t>(u.mode) < all.size() ? &all[static_cast<std::size_t>(u.mode)] : nullptr;
            result.push_back({6, 0, "MODE: " + (mode != nullptr ? mode->name : std::string{}), host});
            if (mode != nullptr)
                for (std::size_t k = 0; k < mode->settings.size(); ++k) {
                    const ModeSetting& setting = mode->settings[k];
                    // Values taken from the host's message are not checked against the option
                    // count, so the remainder picks the text: a value of 5 with 3 options shows
                    // option 2. Settings past the eighth have no stored value and show their first
                    // option.
                    const u8 value = k < 8 ? u.values[k] : 0;
                    result.push_back({7, static_cast<s32>(k),
                                      setting.label + ": " + setting.options[value % setting.options.size()], host});
                }
            if (host) result.push_back({8, 0, "START", u.client->members.size() >= 2});
            result.push_back({4, 0, "CHAT", true});
            result.push_back({9, 0, "LEAVE ROOM", true});
            break;
        }
        default:
            break;
    }
    return result;
}

void choose(const Row& row) {
    if (!row.enabled) return;
    Ui& u = ui();
    switch (row.action) {
        case 0:
            ensure_client();
            // Creating, like joining, is left as a request for menu_step, because the connection
            // may not be up yet. Clearing want_join lets this choice replace a join that is still
            // waiting.
            u.want_create = true;
            u.want_join = 0;
            u.mode = 0;
            u.values.fill(0);
            show_message("opening a room...", Screen::home);
            break;
        case 1:
            ensure_client();
            u.want_list = true;
            if (u.client->state == RoomClient::State::connected) u.client->request_list();
            u.screen = Screen::room_list;
            u.cursor = 0;
            break;
        case 2:
            u.entry.clear();
            u.screen = Screen::code_entry;
            break;
        case 3:
            u.entry = identity().name;
            u.screen = Screen::name_entry;
            break;
        case 4:
            u.entry.clear();
            // Must come before the screen changes, or chat would return to itself.
            u.back_screen = u.screen;
            u.screen = Screen::chat_entry;
            break;
        case 5:
            close_menu();
            break;
        case 8:
            start_match();
            break;
        case 9:
            if (u.client != nullptr) u.client->leave_room();
            u.screen = Screen::home;
            u.cursor = 0;
            break;
        case 10:
            if (u.client != nullptr && static_cast<std::size_t>(row.index) < u.client->rooms.size()) {
                u.want_create = false;
                u.want_join = u.client->rooms[static_cast<std::size_t>(row.index)].code;
                show_message("joining...", Screen::room_list);
            }
            break;
        default:
            break;
    }
}

// Only the host changes settings, and each accepted change is sent to the room straight away.
void change_setting(const Row& row, int direction) {
    if (!local_hosts()) return;
    Ui& u = ui();
    if (row.action == 6) {
        // The values are indexes into the old mode's options and mean nothing for the next mode,
        // so they start again at 0.
        u.values.fill(0);
        u.mode = (u.mode + direction + 4) % 4;
    } else if (row.action == 7) {
        const std::vector<Mode>& all = modes();
        if (static_cast<std::size_t>(u.mode) >= all.size()) return;
        const auto& settings = all[static_cast<std::size_t>(u.mode)].settings;
        if (row.index < 0 || static_cast<std::size_t>(row.index) >= settings.size() || row.index >= 8) return;
        const int n = static_cast<int>(settings[static_cast<std::size_t>(row.index)].options.size());
        u8& value = u.values[static_cast<std::size_t>(row.index)];
        // Adding n keeps a step back from going negative: from 0 with 3 options it gives (0 - 1 +
        // 3) % 3 = 2.
        value = static_cast<u8>((value + direction + n) % n);
    } else {
        return;
    }
    send_settings();
}

// For mode 2 with three settings the bytes are 2, 3 and then the three values. The count stops at
// 8, the same limit take_values applies on the receiving side.
std::vector<u8> settings_payload() {
    const Ui& u = ui();
    const std::vector<Mode>& all = modes();
    const std::size_t settings = static_cast<std::size_t>(u.mode) < all.size() ? all[static_cast<std::size_t>(u.mode)].settings.size() : 0;
    const u8 n = static_cast<u8>(std::min<std::size_t>(settings, 8));
    std::vector<u8> payload{static_cast<u8>(u.mode), n};
    for (u8 k = 0; k < n; ++k) payload.push_back(u.values[k]);
    return payload;
}

void send_settings() {
    Ui& u = ui();
    if (u.client == nullptr) return;
    // The leading 4 is the message kind that room_message switches on. It moves the mode to byte 1
    // and the count to byte 2.
    std::vector<u8> message{4};
    const std::vector<u8> payload = settings_payload();
    message.insert(message.end(), payload.begin(), payload.end());
    u.client->send_relay(RoomClient::Channel::control, message.data(), static_cast<int>(message.size()), 0);
    // Every send restarts the interval after which menu_step repeats the settings.
    u.last_settings_ms = now();
}

// ensure_client installs this as the client's callback. The first byte gives the kind: 1 starts a
// match, 2 acknowledges the start, 3 is chat and 4 carries settings; others are ignored.
void room_message(RoomClient::Channel channel, u32 sender, const u8* data, int length) {
    Ui& u = ui();
    if (channel != RoomClient::Channel::control || length < 1 || u.client == nullptr) return;
    RoomClient& client = *u.client;
    const bool from_host = sender == client.host_id;
    const bool hosting = client.room != 0 && client.self_id == client.host_id;
    switch (data[0]) {
        case 3:
            if (length > 1)
                client.add_chat(member_name(client, sender),
                                std::string(reinterpret_cast<const char*>(data + 1), static_cast<std::size_t>(length - 1)), true);
            break;
        case 4:
            // Settings count only when they come from the host, and a host does not apply them to
            // itself. The length test covers the mode and count bytes read below.
            if (length < 3 || !from_host || hosting) break;
            u.mode = std::min<int>(data[1], 3);
            take_values(data, length, 2);
            break;
        case 1:
            // A start holds the kind, four bytes of match id, the mode at 5 and the count at 6, so
            // seven bytes are the least it can have.
            if (length < 7 || !from_host || hosting) break;
            u.match_id = word_at(data, 1);
            u.mode = std::min<int>(data[5], 3);
            take_values(data, length, 6);
            u.peer = sender;
            // From the next connected step on, this screen makes menu_step run start_step.
            u.screen = Screen::starting;
            break;
        case 2:
            // The id must match the current match, so a late answer to an earlier start is not
            // taken for this one.
            if (length >= 5 && hosting && word_at(data, 1) == u.match_id) {
                u.start_acked = true;
                u.peer = sender;
            }
            break;
        default:
            break;
    }
}

// The order matters: network messages come first, then a failed connection, then waiting requests
// and screen changes caused by the room, and the player's input last, so that input acts on the
// screen as it now stands.
void menu_step() {
    Ui& u = ui();
    if (u.client != nullptr) u.client->pump();
    if (u.client != nullptr && u.client->state == RoomClient::State::failed) {
        // The text belongs to the client, so it is copied before the client is destroyed.
        const std::string error = u.client->error;
        u.client.reset();
        // Waiting create and join requests end with the failed connection; otherwise the next
        // successful one would carry them out unasked.
        u.want_create = false;
        u.want_join = 0;
        show_message(error.empty() ? "no connection" : error, Screen::home);
    }
    if (u.client != nullptr && u.client->state == RoomClient::State::connected) {
        RoomClient& client = *u.client;
        // The room flag was set when the line was written, so it is checked again in case the room
        // is gone by now.
        for (const auto& [text, room] : u.outbox) client.say(text, room && client.room != 0);
        u.outbox.clear();
        if (u.want_list) {
            client.request_list();
            u.want_list = false;
        }
        if (u.want_create) {
            client.create_room(2);
            u.want_create = false;
        }
        if (u.want_join != 0) {
            client.join_room(u.want_join);
            u.want_join = 0;
        }
        if (!client.notice.empty()) {
            const std::string notice = client.notice;
            client.notice.clear();
            // A notice replaces a message that is already up, such as the one shown while joining;
            // on other screens it is dropped.
            if (u.screen == Screen::message_box) show_message(notice, Screen::home);
        }
        // Only screens that wait for a room switch by themselves; a player writing a name or a
        // chat line is not interrupted.
        if (client.room != 0 && (u.screen == Screen::code_entry || u.screen == Screen::room_list ||
                                 u.screen == Screen::message_box)) {
            u.screen = Screen::room_screen;
            u.cursor = 0;
        } else if (client.room == 0 && u.screen == Screen::room_screen) {
            show_message("the room closed", Screen::home);
        }
        // The repeat, a little over two seconds after the last send, brings the current settings
        // to a guest who joined after they were last changed.
        if (client.room != 0 && local_hosts() && u.screen == Screen::room_screen && now() - u.last_settings_ms > 2000)
            send_settings();
        if (u.screen == Screen::starting) start_step();
    }
    if (u.release_after_open) {
        // Without SDL video there is no keyboard to wait for, so the wait ends at once.
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
            u.release_after_open = false;
        } else {
            // The results are dropped on purpose. The calls bring the stored key and button states
            // up to date, so what is still held does not look newly pressed later.
            read_keys();
            read_mouse();
            if (!anything_held()) u.release_after_open = false;
            return;
        }
    }
    if (u.screen == Screen::closed) return;
    const KeyPresses keys = read_keys();
    const MouseState mouse = read_mouse();
    // Returning here keeps the same click from also acting on the screen that was showing.
    if (mouse.click && mouse.hit == -12 && u.screen != Screen::chat_entry) {
        u.entry.clear();
        u.back_screen = u.screen;
        u.screen = Screen::chat_entry;
        return;
    }
    switch (u.screen) {
        case Screen::message_box:
            if (keys.ok || keys.back || mouse.click || mouse.right_click) u.screen = u.back_screen;
            break;
        case Screen::name_entry:
        case Screen::code_entry:
        case Screen::chat_entry:
            text_entry(keys, mouse);
            break;
        case Screen::home:
        case Screen::room_list:
        case Screen::room_screen:
            row_navigation(keys, mouse);
            break;
        default:
            break;
    }
}

}  // namespace qel::online
