// The city view's settings that reach the guest, taken once per frame so that a change from the
// menu or the window lands on a frame boundary, and written out and pinned for the diagnostic
// replay.
#include <cstdio>
#include <cstring>

#include "scene/city/city.h"
#include "scene/city/city_state.h"

namespace qelscene {

namespace {

GuestSettings live_settings() {
    const CityState& s = city();
    return {s.settings.native_renderer, s.wide_factor};
}

}  // namespace

GuestSettings guest_settings_now() {
    const CityState& s = city();
    return s.guest_taken ? s.guest : live_settings();
}

size_t guest_settings(char* text, size_t capacity) {
    CityState& s = city();
    if (!s.guest_pinned) {
        s.guest = live_settings();
        s.guest_taken = true;
    }
    u32 bits = 0;
    std::memcpy(&bits, &s.guest.wide_factor, sizeof bits);
    const int n = std::snprintf(text, capacity, "native_renderer=%d wide_factor=%08x", s.guest.native_renderer, bits);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

int pin_guest_settings(const char* text) {
    int native = 0;
    unsigned bits = 0;
    int used = 0;
    if (text == nullptr || std::sscanf(text, "native_renderer=%d wide_factor=%8x%n", &native, &bits, &used) != 2 ||
        text[used] != '\0' || (native != 0 && native != 1))
        return 0;
    CityState& s = city();
    const u32 word = bits;
    std::memcpy(&s.guest.wide_factor, &word, sizeof word);
    s.guest.native_renderer = native;
    s.guest_taken = true;
    s.guest_pinned = true;
    return 1;
}

}  // namespace qelscene
