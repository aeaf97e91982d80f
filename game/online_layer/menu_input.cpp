/*
 * Turns keyboard and mouse state into one frame's key presses and pointer events for the menu.
 * Both readers compare SDL's state with what they stored on an earlier call, so a key or button
 * counts once, when it goes down, and each reader is meant to run once per frame. Input injected
 * through test_input takes the place of SDL's. The current screen decides whether letters navigate
 * or are typed.
 */
#include "online_layer/menu_input.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "gba/bus.h"
#include "pc_controls.h"
#include "runtime/runtime_internal.h"

namespace qel::online {
namespace {

std::array<Uint8, 512> g_previous_keys{};
Uint32 g_previous_buttons = 0;

bool text_screen(Screen screen) {
    return screen == Screen::name_entry || screen == Screen::code_entry || screen == Screen::chat_entry;
}

// The key and text are cleared as they are read, so an injected press lasts one frame. The name
// enter sets both ok and enter, while ok alone does not confirm a text entry.
KeyPresses injected_keys() {
    TestInput& t = test_input();
    KeyPresses keys;
    const std::string& k = t.key;
    keys.up = k == "up";
    keys.down = k == "down";
    keys.left = k == "left";
    keys.right = k == "right";
    keys.back = k == "back";
    keys.erase = k == "erase";
    keys.ok = k == "ok" || k == "enter";
    keys.enter = k == "enter";
    keys.typed = t.text;
    t.key.clear();
    t.text.clear();
    return keys;
}

// Characters come out in the fixed order of these tests, not in the order the keys went down. A
// held key does not repeat.
void type_keys(const Uint8* now, bool pressed_scancode(const Uint8*, int), std::string& typed, bool shift) {
    static constexpr char kShiftedDigits[] = "!@#$%^&*()";
    for (int c = 0; c < 26; ++c)
        if (pressed_scancode(now, SDL_SCANCODE_A + c)) typed.push_back(static_cast<char>((shift ? 'A' : 'a') + c));
    // SDL numbers the digit keys 1 to 9 and then 0, so d = 9 is the 0 key; shift with the 2 key is
    // d = 1 and gives @.
    for (int d = 0; d < 10; ++d)
        if (pressed_scancode(now, SDL_SCANCODE_1 + d)) typed.push_back(shift ? kShiftedDigits[d] : d == 9 ? '0' : static_cast<char>('1' + d));
    if (pressed_scancode(now, SDL_SCANCODE_SPACE)) typed.push_back(' ');
    if (pressed_scancode(now, SDL_SCANCODE_MINUS)) typed.push_back(shift ? '_' : '-');
    if (pressed_scancode(now, SDL_SCANCODE_PERIOD)) typed.push_back('.');
    if (pressed_scancode(now, SDL_SCANCODE_COMMA)) typed.push_back(',');
    if (pressed_scancode(now, SDL_SCANCODE_SLASH)) typed.push_back(shift ? '?' : '/');
    if (pressed_scancode(now, SDL_SCANCODE_APOSTROPHE)) typed.push_back('\'');
}

bool pressed(const Uint8* now, int scancode) { return now[scancode] != 0 && g_previous_keys[static_cast<std::size_t>(scancode)] == 0; }

}  // namespace

KeyPresses read_keys() {
    const TestInput& t = test_input();
    if (!t.key.empty() || !t.text.empty()) return injected_keys();
    KeyPresses keys;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetKeyboardFocus() == nullptr) return keys;
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    std::array<Uint8, 512> now{};
    // SDL decides how many keys it reports; the copy takes at most 512 and the rest stay zero,
    // meaning up.
    std::memcpy(now.data(), state, static_cast<std::size_t>(std::min(count, 512)));
    const bool nav = !text_screen(ui().screen);
    auto p = [&](int scancode) { return pressed(now.data(), scancode); };
    keys.up = p(SDL_SCANCODE_UP) || (nav && p(SDL_SCANCODE_W));
    keys.down = p(SDL_SCANCODE_DOWN) || (nav && p(SDL_SCANCODE_S));
    keys.left = p(SDL_SCANCODE_LEFT) || (nav && p(SDL_SCANCODE_A));
    keys.right = p(SDL_SCANCODE_RIGHT) || (nav && p(SDL_SCANCODE_D));
    keys.enter = p(SDL_SCANCODE_RETURN) || p(SDL_SCANCODE_KP_ENTER);
    // Space and the letter keys confirm only while navigating, since on a text screen they are
    // typed.
    keys.ok = keys.enter || (nav && (p(SDL_SCANCODE_SPACE) || p(SDL_SCANCODE_X) || p(SDL_SCANCODE_J) || p(SDL_SCANCODE_LCTRL)));
    // Backspace erases on a text screen, which leaves Delete as the key that cancels there.
    keys.back = nav ? p(SDL_SCANCODE_BACKSPACE) || p(SDL_SCANCODE_Z) || p(SDL_SCANCODE_K) || p(SDL_SCANCODE_DELETE)
                    : p(SDL_SCANCODE_DELETE);
    keys.erase = p(SDL_SCANCODE_BACKSPACE);
    if (!nav) type_keys(now.data(), pressed, keys.typed, now[SDL_SCANCODE_LSHIFT] != 0 || now[SDL_SCANCODE_RSHIFT] != 0);
    // Stored only after every comparison above; any earlier and no key would look newly pressed.
    g_previous_keys = now;
    return keys;
}

MouseState read_mouse() {
    Ui& u = ui();
    TestInput& t = test_input();
    MouseState mouse;
    mouse.wheel = std::clamp(qel_mouse_wheel_take(), -3, 3);
    s32 x = u.mouse_x, y = u.mouse_y;
    // An injected position stays in force for later frames, but its clicks are used up here.
    if (t.mx >= 0) {
        x = t.mx;
        y = t.my;
        mouse.click = t.click > 0;
        mouse.right_click = t.right > 0;
        t.click = 0;
        t.right = 0;
    } else {
        SDL_Window* window = SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetMouseFocus() : nullptr;
        // hit keeps its default of -1000 here, which matches no row.
        if (window == nullptr || u.width <= 0) return mouse;
        int px = 0, py = 0, ww = 0, wh = 0;
        const Uint32 buttons = SDL_GetMouseState(&px, &py);
        SDL_GetWindowSize(window, &ww, &wh);
        const Uint32 left = SDL_BUTTON(SDL_BUTTON_LEFT), right = SDL_BUTTON(SDL_BUTTON_RIGHT);
        mouse.click = (buttons & left) != 0 && (g_previous_buttons & left) == 0;
        mouse.right_click = (buttons & right) != 0 && (g_previous_buttons & right) == 0;
        g_previous_buttons = buttons;
        if (ww <= 0 || wh <= 0) return mouse;
        // Window pixels become canvas units: at width 480 in a 960 pixel window with scale 2, px
        // 500 gives 480 * 500 / 960 = 250 and then 125.
        x = u.width * px / ww / u.scale;
        y = u.height * py / wh / u.scale;
    }
    mouse.moved = x != u.mouse_x || y != u.mouse_y;
    u.mouse_x = x;
    u.mouse_y = y;
    // The loop does not stop at the first match, so where boxes overlap the later one in the list
    // wins.
    for (const Ui::Hit& hit : u.hits)
        if (x >= hit.x0 && x < hit.x1 && y >= hit.y0 && y < hit.y1) mouse.hit = hit.id;
    return mouse;
}

bool anything_held() {
    const gba::GbaBus* bus = vantle::active_bus();
    // The bits are set while keys are up, so any value other than 0x3FF means that at least one is
    // held.
    if (bus != nullptr && bus->io.host_keys != 0x3FF) return true;
    if ((SDL_GetMouseState(nullptr, nullptr) & (SDL_BUTTON(SDL_BUTTON_LEFT) | SDL_BUTTON(SDL_BUTTON_RIGHT))) != 0)
        return true;
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    return std::any_of(keys, keys + count, [](Uint8 k) { return k != 0; });
}

}  // namespace qel::online
