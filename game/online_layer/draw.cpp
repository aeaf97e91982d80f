// The menu's screens: title, body, rows with their click areas, the chat panel and the
// connection status, in menu pixels over the shaded game picture.
#include "online_layer/draw.h"

#include <SDL.h>

#include <algorithm>

#include "online_layer/menu.h"

namespace qel::online {
namespace {

using zorazoriz::RoomClient;

// Left and top edges count, right and bottom do not, so two areas that share an edge never both
// match. The initial pointer of -1, -1 lies outside any area that starts at 0.
bool pointer_in(const Ui& u, s32 x0, s32 y0, s32 x1, s32 y1) {
    return u.mouse_x >= x0 && u.mouse_x < x1 && u.mouse_y >= y0 && u.mouse_y < y1;
}

std::string title(const Ui& u) {
    if (u.screen == Screen::room_screen && u.client != nullptr)
        return "ROOM " + std::to_string(u.client->room) + (local_hosts() ? "  (HOST)" : "");
    if (u.screen == Screen::room_list) return "FIND GAMES";
    return "ONLINE";
}

void draw_entry(Canvas& c, Ui& u, s32 g) {
    const s32 w = c.menu_width();
    const char* prompt = u.screen == Screen::name_entry ? "YOUR NAME" : u.screen == Screen::code_entry ? "ROOM CODE" : "SAY";
    draw_centered(c, g + 10, prompt, 200, false);
    // The mark changes every 400 ms: 0 to 399 shows a space, 400 to 799 the underscore. Without
    // SDL's timer or video it stays a space.
    const bool blink = SDL_WasInit(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0 && (SDL_GetTicks() / 400) % 2 == 1;
    draw_centered(c, g + 32, upper(u.entry) + (blink ? "_" : " "), 256, true);
    const s32 a = text_width("OK"), cw = text_width("CANCEL");
    // Both labels and the 24 pixel gap are centred as one block: widths 16 and 44 on a 240 wide
    // menu start at 78.
    const s32 x0 = (w - a - cw - 24) / 2;
    // A room code needs exactly four characters. This only dims the label; the click area below is
    // recorded either way.
    const bool ok_enabled = u.screen != Screen::code_entry || u.entry.size() == 4;
    const bool over_ok = pointer_in(u, x0 - 8, g + 59, x0 + a + 8, g + 80);
    const bool over_cancel = pointer_in(u, x0 + a + 16, g + 59, x0 + a + 24 + cw + 8, g + 80);
    c.shade(x0 - 6, g + 59, a + 12, 21, over_ok ? 40 : 120);
    c.shade(x0 + a + 18, g + 59, cw + 12, 21, over_cancel ? 40 : 120);
    draw_text(c, x0, g + 62, "OK", !ok_enabled ? 110 : over_ok ? 256 : 190, ok_enabled && over_ok);
    draw_text(c, x0 + a + 24, g + 62, "CANCEL", over_cancel ? 256 : 190, over_cancel);
    // Same rectangle as the pointer test above, so what lights up is what can be clicked. Buttons
    // and the chat panel use negative ids because rows use their index from 0 up.
    u.hits.push_back({x0 - 8, g + 59, x0 + a + 8, g + 80, -10});
    u.hits.push_back({x0 + a + 16, g + 59, x0 + a + 24 + cw + 8, g + 80, -11});
    draw_centered(c, g + 87, "ENTER: OK   DELETE OR RIGHT CLICK: CANCEL", 130, false);
}

// Draws the part of the list that fits and scrolls it to hold the cursor. The scroll position
// lives in the shared Ui, so it carries over from one drawing to the next.
void draw_rows(Canvas& c, Ui& u, s32 g, s32 line) {
    const std::vector<Row> all = rows();
    const s32 w = c.menu_width(), h = c.menu_height();
    const s32 count = static_cast<s32>(all.size());
    // Height left for rows above the chat panel, at 15 pixels a row: h 160 and g 28 leave 79, so 5
    // rows; g 64 leaves 43, so 2. Below 30 one row is still shown.
    s32 v = h - 53 - g;
    v = v > 29 ? v / 15 : 1;
    if (u.cursor < u.top) u.top = u.cursor;
    // Moves the window just far enough: with 5 rows visible and the cursor on 7, top becomes 3 and
    // rows 3 to 7 show.
    if (u.cursor >= u.top + v) u.top = u.cursor - v + 1;
    // A list that has become shorter would leave empty space at the end, so top is pulled back; an
    // empty list gives 0.
    u.top = std::clamp(u.top, 0, std::max(count - v, 0));
    s32 last = line;
    for (s32 i = u.top; i < count && i < u.top + v; ++i) {
        const Row& row = all[static_cast<std::size_t>(i)];
        const bool current = i == u.cursor;
        std::string label = row.label;
        if (current && row.enabled && (row.action == 6 || row.action == 7)) label = "< " + label + " >";
        const s32 brightness = !row.enabled ? 110 : current ? 256 : 165;
        draw_centered(c, line, label, brightness, current && row.enabled);
        // The id is the index in the whole list, not the place on the screen, and disabled rows
        // are recorded too.
        u.hits.push_back({0, line, w, line + 15, i});
        // Kept before line moves on, so that the lower arrow stands beside the last row drawn and
        // not under it.
        last = line;
        line += 15;
    }
    if (u.top > 0) draw_text(c, w - 20, 28, "^", 160, false);
    if (u.top + v < count) draw_text(c, w - 20, last, "v", 160, false);
}

void draw_chat(Canvas& c, Ui& u) {
    const s32 w = c.menu_width(), h = c.menu_height();
    const bool inside = pointer_in(u, 0, h - 49, w, h);
    c.shade(0, h - 49, w, 49, inside ? 150 : 200);
    u.hits.push_back({0, h - 49, w, h, -12});
    const std::vector<zorazoriz::ChatLine>* chat = u.client != nullptr ? &u.client->chat : nullptr;
    if (chat == nullptr || chat->empty()) {
        draw_text(c, 4, h - 17, inside ? "CLICK HERE TO CHAT" : "CHAT", inside ? 220 : 120, false);
        return;
    }
    // The panel has room for three lines of 15 pixels, so only the newest three are drawn: of 5
    // lines, indexes 2 to 4.
    const std::size_t first = chat->size() > 3 ? chat->size() - 3 : 0;
    for (std::size_t i = first; i < chat->size(); ++i) {
        const zorazoriz::ChatLine& entry = (*chat)[i];
        // A line without a name gets no prefix. The text then loses characters from its end until
        // it is narrower than w - 7.
        std::string text = entry.name.empty() ? upper(entry.text) : upper(entry.name) + ": " + upper(entry.text);
        while (!text.empty() && text_width(text) >= w - 7) text.pop_back();
        draw_text(c, 4, h - 47 + 15 * static_cast<s32>(i - first), text, entry.room ? 230 : 180, false);
    }
}

}  // namespace

// Shades the picture, then draws the title, the current screen and last the chat panel and status.
// Each drawing also rebuilds the click areas, so they match what is on the picture.
void draw(Canvas& c) {
    Ui& u = ui();
    const s32 w = c.menu_width(), h = c.menu_height();
    c.shade(0, 0, w, h, 70);
    // Cleared before any screen adds its own; otherwise areas of the previous screen would still
    // be in the list.
    u.hits.clear();
    draw_centered(c, 6, title(u), 256, false);
    s32 g = 28;
    bool row_screen = false;
    switch (u.screen) {
        case Screen::starting:
            draw_centered(c, h / 2 - 16, "STARTING THE MATCH...", 256, true);
            draw_centered(c, h / 2 + 4, "THE GAME RESTARTS INTO IT", 200, false);
            break;
        case Screen::message_box:
            draw_centered(c, h / 2 - 16, u.message, 256, true);
            draw_centered(c, h / 2 + 8, "CLICK OR PRESS ENTER", 150, false);
            break;
        case Screen::name_entry:
        case Screen::code_entry:
        case Screen::chat_entry:
            draw_entry(c, u, g);
            break;
        case Screen::room_screen: {
            row_screen = true;
            std::string players = "PLAYERS: ";
            const std::size_t members = u.client != nullptr ? u.client->members.size() : 0;
            for (std::size_t i = 0; i < members; ++i) players += (i > 0 ? ", " : "") + upper(u.client->members[i].name);
            draw_centered(c, 28, players, 200, false);
            // The rows start at 64 when a notice stands at 47, and move up to 47 for a host with
            // company, who gets no notice.
            if (members < 2) {
                draw_centered(c, 47, "WAITING FOR A SECOND PLAYER", 160, false);
                g = 64;
            } else if (local_hosts()) {
                g = 47;
            } else {
                draw_centered(c, 47, "THE HOST PICKS THE GAME", 160, false);
                g = 64;
            }
            draw_rows(c, u, g, g);
            break;
        }
        case Screen::room_list: {
            row_screen = true;
            // Only the drawing position moves below the notice; g still measures how many rows
            // fit.
            s32 line = g;
            if (u.client == nullptr || u.client->rooms.empty()) {
                const bool connected = u.client != nullptr && u.client->state == RoomClient::State::connected;
                draw_centered(c, g, connected ? "NO OPEN ROOMS" : "CONNECTING...", 160, false);
                line += 15;
            }
            draw_rows(c, u, g, line);
            break;
        }
        case Screen::home:
            row_screen = true;
            draw_rows(c, u, g, g);
            break;
        default:
            break;
    }
    if (row_screen) draw_chat(c, u);
    if (u.client != nullptr) {
        const char* status = u.client->state == RoomClient::State::connected    ? "ONLINE"
                             : u.client->state == RoomClient::State::connecting ? "CONNECTING"
                                                                                 : "";
        // Any other connection state gives an empty text and draws nothing. The text ends 4 pixels
        // from the right edge.
        if (*status != '\0') draw_text(c, w - text_width(status) - 4, 6, status, 140, false);
    }
}

}  // namespace qel::online
