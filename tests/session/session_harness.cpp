// The session as a test program: any cartridge (its digest from --rom-sha1), rewind at 10 s
// and interval 15, the suspend state with a 1 s autosave. HARNESS_EVENTS="F:kind;..." pushes
// events into SDL's queue when frame F starts (kind background, terminating, quit, or a key
// press: f3, shift+f3, f10, pause for Shift+P); a background is answered by the return to the
// foreground from an SDL timer, because the session then waits for it inside the host service,
// and a pause by a second Shift+P 300 ms later.
#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session/run_options.h"
#include "frame_schedule.h"

namespace {

struct PushedEvent {
    unsigned long long frame = 0;
    Uint32 type = 0;
    SDL_Keycode key = 0;
    Uint16 modifiers = 0;
};

std::vector<PushedEvent> g_events;
std::size_t g_next = 0;

std::vector<PushedEvent> parse_events(const char* text) {
    std::vector<PushedEvent> events;
    for (const sessiontest::ScheduledEntry& entry : sessiontest::parse_frame_schedule(text)) {
        const std::string& kind = entry.what;
        PushedEvent event;
        event.frame = entry.frame;
        event.type = kind == "background"    ? SDL_APP_WILLENTERBACKGROUND
                     : kind == "terminating" ? SDL_APP_TERMINATING
                                             : SDL_QUIT;
        if (kind == "f3" || kind == "shift+f3" || kind == "f10" || kind == "pause") {
            event.type = SDL_KEYDOWN;
            event.key = kind == "f10" ? SDLK_F10 : kind == "pause" ? SDLK_p : SDLK_F3;
            event.modifiers = kind == "shift+f3" || kind == "pause" ? KMOD_LSHIFT : 0;
        }
        events.push_back(event);
    }
    return events;
}

void push(Uint32 type, SDL_Keycode key = 0, Uint16 modifiers = 0) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    event.key.keysym.mod = modifiers;
    SDL_PushEvent(&event);
}

// Once the pump took the background event, the session waits for the foreground; the event
// must not arrive before that, or the same pump would take it too.
Uint32 return_to_foreground(Uint32 interval, void*) {
    static bool taken = false;
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_APP_WILLENTERBACKGROUND, SDL_APP_WILLENTERBACKGROUND) > 0)
        return interval;
    if (!taken) {
        taken = true;
        return 200;
    }
    push(SDL_APP_DIDENTERFOREGROUND);
    return 0;
}

// The pause ends with the same key, once the pump took the first press.
Uint32 end_pause(Uint32 interval, void*) {
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN) > 0) return interval;
    push(SDL_KEYDOWN, SDLK_p, KMOD_LSHIFT);
    return 0;
}

void push_due_events(const vantle::ExtendedViewFrameInfo* info) {
    while (g_next < g_events.size() && g_events[g_next].frame <= info->frames) {
        const PushedEvent& event = g_events[g_next++];
        const Uint32 type = event.type;
        push(type, event.key, event.modifiers);
        if (type == SDL_APP_WILLENTERBACKGROUND) SDL_AddTimer(20, return_to_foreground, nullptr);
        if (event.key == SDLK_p) SDL_AddTimer(300, end_pause, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_events = parse_events(std::getenv("HARNESS_EVENTS"));
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Harness";
    options.expected_rom_sha1 = nullptr;
    options.suspend = 1;
    options.rewind_seconds = 10;
    options.rewind_interval = 15;
    options.autosave_seconds = 1;
    options.frame_start = push_due_events;
    return vantle::run_game(argc, argv, options);
}
