// The "qel_online" debug request: opens, drives and photographs the menu without a window, and
// answers with the menu's state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_paths.h"
#include "gba/bus.h"
#include "online_layer.h"
#include "online_layer/draw.h"
#include "online_layer/menu.h"
#include "pc_controls.h"
#include "runtime/runtime_internal.h"

namespace qel::online {
namespace {

// A plain text search for the quoted name, not a JSON parse, so the order of the fields does not
// matter. The result points just past the closing quote, where the callers look for the colon.
const char* field(const char* line, const char* name) {
    const std::string quoted = std::string("\"") + name + "\"";
    const char* at = std::strstr(line, quoted.c_str());
    return at == nullptr ? nullptr : at + quoted.size();
}

// The text between the first pair of quotes after the colon following the field; false when
// missing or empty.
bool string_field(const char* line, const char* name, std::string& value) {
    const char* at = field(line, name);
    if (at == nullptr || (at = std::strchr(at, ':')) == nullptr) return false;
    const char* open = std::strchr(at, '"');
    if (open == nullptr) return false;
    const char* close = std::strchr(open + 1, '"');
    if (close == nullptr || close == open + 1) return false;
    value.assign(open + 1, close);
    return true;
}

// strtol skips blanks and stops at the first character that is no digit, so "mx": 12, gives 12.
// Only a missing field or colon returns false; `value` is then unchanged.
bool number_field(const char* line, const char* name, int& value) {
    const char* at = field(line, name);
    if (at == nullptr || (at = std::strchr(at, ':')) == nullptr) return false;
    value = static_cast<int>(std::strtol(at + 1, nullptr, 10));
    return true;
}

// Draws the menu into memory and saves it as a binary PPM. The size and scale put into the shared
// Ui stay there afterwards, and they are set even when the path is refused and no file is written.
void write_shot(const std::string& path) {
    refresh_rom();
    Ui& u = ui();
    u.scale = 2;
    u.width = 960;
    u.height = 540;
    // The background wherever the menu draws nothing: red 0x50, green 0x60, blue 0x70.
    std::vector<u32> pixels(960u * 540u, 0xFF506070u);
    Canvas canvas{pixels.data(), 960, 540, 2};
    draw(canvas);
    if (!vantle::debug::path_inside_working_directory(path, vantle::debug::PathUse::write)) return;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    std::fputs("P6\n960 540\n255\n", out);
    std::vector<u8> rgb;
    rgb.reserve(pixels.size() * 3);
    // Pixels hold alpha, red, green and blue from the top byte down, while P6 wants three bytes in
    // the order red, green, blue. The alpha is dropped: 0xFF506070 becomes 50 60 70.
    for (const u32 p : pixels) rgb.insert(rgb.end(), {static_cast<u8>(p >> 16), static_cast<u8>(p >> 8), static_cast<u8>(p)});
    std::fwrite(rgb.data(), 1, rgb.size(), out);
    std::fclose(out);
}

// 0 without a client, 1 while the client is not connected, 2 once it is.
int connection() {
    const Ui& u = ui();
    if (u.client == nullptr) return 0;
    return u.client->state == zorazoriz::RoomClient::State::connected ? 2 : 1;
}

}  // namespace

// Returns 0 without replying when the line is not this request, otherwise 1 after exactly one
// reply. One line may carry several fields; they are applied in the order below, whatever their
// order in the text.
int tcp_command(const char* line, void (*reply)(void*, const char*, size_t), void* context) {
    if (std::strstr(line, "\"qel_online\"") == nullptr) return 0;
    Ui& u = ui();
    TestInput& t = test_input();
    Identity& id = identity();
    std::string text;
    int number = 0;
    // The mere presence of the field counts, its value is not read. With both given, the menu ends
    // up closed.
    if (field(line, "open") != nullptr) open_menu();
    if (field(line, "close") != nullptr) close_menu();
    if (string_field(line, "key", text)) t.key = text;
    if (string_field(line, "text", text)) t.text = text;
    if (string_field(line, "server", text)) id.server = text;
    if (string_field(line, "name", text)) id.name = text;
    if (number_field(line, "mx", number)) t.mx = number;
    if (number_field(line, "my", number)) t.my = number;
    if (number_field(line, "click", number)) t.click = number;
    if (number_field(line, "right", number)) t.right = number;
    if (number_field(line, "wheel", number)) qel_mouse_wheel_inject(number);
    // Comes after the other fields, so the name, server and menu state from the same line are
    // already set when the picture is drawn.
    if (string_field(line, "shot", text)) write_shot(text);
    const gba::GbaBus* bus = vantle::active_bus();
    // Large enough for any answer: the fixed text has 96 characters and the ten numbers take at
    // most 11 each, 206 in all, so `length` never exceeds what the buffer holds.
    char answer[256];
    const int length = std::snprintf(
        answer, sizeof answer,
        "{\"ok\":true,\"screen\":%d,\"cursor\":%d,\"room\":%u,\"rows\":%d,\"hits\":%d,\"conn\":%d,\"mode\":%d,\"v0\":%d,"
        "\"blocked\":%d,\"chat\":%d}",
        static_cast<int>(u.screen), u.cursor, u.client != nullptr ? static_cast<unsigned>(u.client->room) : 0u,
        static_cast<int>(rows().size()), static_cast<int>(u.hits.size()), connection(), u.mode, u.values[0],
        bus != nullptr && bus->io.host_keys_blocked ? 1 : 0, u.client != nullptr ? static_cast<int>(u.client->chat.size()) : 0);
    reply(context, answer, static_cast<size_t>(length));
    return 1;
}

}  // namespace qel::online

int qel_online_tcp_command(const char* line, void (*reply)(void*, const char*, size_t), void* context) {
    return qel::online::tcp_command(line, reply, context);
}
