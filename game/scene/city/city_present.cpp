// The city view inside a normal session: the present callback that picks the output size
// from the window, the picture dump and the "qel_scene_shot" debug command, and the install
// call that hands the callbacks to the session.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "scene/city/city.h"

namespace qelscene {

namespace {

// Indexed by the resolution setting, as a percentage of the window; both size functions clamp the
// index to 0..4 first.
constexpr int kPercent[5] = {100, 75, 50, 33, 25};
constexpr int kMaxShotSide = 8192;
constexpr const char* kShotFile = "scene_shot.ppm";

// Pictures composed since the last report on stderr, and the display frame at which that report
// was made.
struct PresentCount {
    u32 pictures = 0;
    s32 reported_frame = 0;
};
PresentCount g_present_count;

// Kept apart so that the debug command can tell a picture that was never drawn from a file that
// could not be written.
enum class Shot { NotComposed, WriteFailed, Written };

Shot write_shot(const char* path, int width, int height) {
    if (!compose(width, height, 0.0f)) return Shot::NotComposed;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return Shot::WriteFailed;
    // Only a regular file is removed after a failed write, never a device or a pipe.
    struct stat info {};
    // Asked while the file is still open, since the descriptor is gone once fclose has run.
    const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    bool ok = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0;
    const u32* pixels = composed_pixels();
    std::vector<u8> row(static_cast<size_t>(width) * 3);
    for (int y = 0; ok && y < height; ++y) {
        const u32* line = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            // PPM wants red, green, blue bytes, while a pixel holds red in bits 16 to 23:
            // 0x00112233 becomes 11 22 33.
            row[3 * static_cast<size_t>(x)] = static_cast<u8>(line[x] >> 16);
            row[3 * static_cast<size_t>(x) + 1] = static_cast<u8>(line[x] >> 8);
            row[3 * static_cast<size_t>(x) + 2] = static_cast<u8>(line[x]);
        }
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    // fclose stands first so that it runs even after a failed write; it also flushes, so a full
    // disk may only show up here.
    ok = std::fclose(file) == 0 && ok;
    if (ok) return Shot::Written;
    if (regular) std::remove(path);
    return Shot::WriteFailed;
}

// The unsigned number after "key": in the request (decimal, 0x hex or leading-0 octal).
bool find_parameter(const char* request, const char* key, unsigned long long* value) {
    // Room for a key of up to 13 characters with its two quotes and the terminator.
    char quoted[16];
    // The quotes make the whole name match, so "w" is not found inside a longer key.
    std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* at = std::strstr(request, quoted);
    if (at == nullptr) return false;
    const char* colon = std::strchr(at + std::strlen(quoted), ':');
    if (colon == nullptr) return false;
    const char* digits = colon + 1;
    while (*digits == ' ' || *digits == '\t') ++digits;
    // Requiring a digit turns away a minus sign, which strtoull would accept and wrap. On every
    // false return *value is untouched, so the caller's default stands.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    *value = std::strtoull(digits, &end, 0);
    return end != digits;
}

void send(ReplyFunction reply, void* context, const char* text, int length) {
    if (reply != nullptr && length > 0) reply(context, text, static_cast<size_t>(length));
}

}  // namespace

// Scales each side by the percentage, with a floor of 240x160, then widens to at least 3:2. At
// index 2 a 1920x1080 window gives 960x540; at index 0 a 600x1080 window gives 1620x1080.
OutputSize present_size(int resolution, int drawable_width, int drawable_height) {
    const s64 pct = kPercent[std::clamp(resolution, 0, 4)];
    const s64 scaled_w = pct * drawable_width;
    const s64 scaled_h = pct * drawable_height;
    s64 w = scaled_w > 24'099 ? scaled_w / 100 : 240;
    const bool from_window = scaled_h > 16'099;
    const s64 h = from_window ? scaled_h / 100 : 160;
    // Not needed for the fallback height: 3:2 of 160 is 240, already the least width.
    if (from_window) w = std::max(w, (3 * h) >> 1);
    return {static_cast<int>(w), static_cast<int>(h)};
}

// Only the height counts; the width follows at 16:9. At index 0 a drawable height of 1440 is
// capped to 1080 and gives 1920x1080, while anything scaling below 160 rows gives 284x160.
OutputSize netplay_size(int resolution, int drawable_height) {
    const s64 scaled_h = kPercent[std::clamp(resolution, 0, 4)] * static_cast<s64>(drawable_height);
    if (scaled_h <= 15'999) return {284, 160};
    const s64 h = std::min<s64>(scaled_h / 100, 1080);
    return {static_cast<int>(16 * h / 9), static_cast<int>(h)};
}

// How much wider than the console's 3:2 the picture is, never below 1: 1920x1080 gives about
// 1.185. The height must not be 0.
float wide_factor_of(int width, int height) {
    return std::max(1.0f, static_cast<float>(width) * 160.0f / (static_cast<float>(height) * 240.0f));
}

int present_frame(vantle::RunOptions::PresentFrame* frame) {
    if (frame == nullptr) return 0;
    CityState& s = city();
    const OutputSize size = present_size(s.settings.resolution, frame->drawable_width, frame->drawable_height);
    // Set before composing and kept even when that fails, because the guest hooks read it too.
    s.wide_factor = wide_factor_of(size.width, size.height);
    if (!compose(size.width, size.height, frame->phase)) return 0;
    PresentCount& count = g_present_count;
    ++count.pictures;
    // The unsigned difference also passes the test below if display_frame has dropped behind the
    // last report, which restarts the count from the new value.
    const u32 elapsed = static_cast<u32>(s.display_frame - count.reported_frame);
    if (elapsed > 299) {
        const double per_frame = static_cast<double>(count.pictures) / elapsed;
        std::fprintf(stderr, "qel: native presents %.1f per game frame (%.0f a second)\n", per_frame,
                     59.7275 * per_frame);
        count.pictures = 0;
        count.reported_frame = s.display_frame;
    }
    frame->output = const_cast<u32*>(composed_pixels());
    frame->output_width = size.width;
    frame->output_height = size.height;
    return 1;
}

bool qel_scene_debug_shot(const char* path, int width, int height) {
    return path != nullptr && write_shot(path, width, height) == Shot::Written;
}

// Returns 0 when the request is not this command, and 1 once it has been handled, error replies
// included.
int qel_debug_tcp_command(const char* request, ReplyFunction reply, void* context) {
    if (request == nullptr || std::strstr(request, "\"qel_scene_shot\"") == nullptr) return 0;
    CityState& s = city();
    std::array<char, 280> text{};
    unsigned long long w = 960;
    unsigned long long h = 640;
    unsigned long long value = 0;
    find_parameter(request, "w", &w);
    find_parameter(request, "h", &h);
    // Compared at full width, before the casts to int: 4294967297 is refused here instead of
    // shrinking to 1.
    if (w > kMaxShotSide || h > kMaxShotSide) {
        send(reply, context, text.data(),
             std::snprintf(text.data(), text.size(), "{\"ok\":false,\"error\":\"picture size out of range\"}"));
        return 1;
    }
    // Written to the shared settings, so the choice outlasts this request; without the key the
    // setting stays as it is.
    if (find_parameter(request, "native", &value)) s.settings.native_renderer = value != 0 ? 1 : 0;
    if (find_parameter(request, "smooth", &value)) s.settings.smooth_motion = value != 0 ? 1 : 0;
    float phase = 0;
    // The phase arrives in hundredths: 50 means 0.5.
    if (find_parameter(request, "phase", &value)) phase = static_cast<float>(static_cast<double>(value) / 100.0);
    const int width = static_cast<int>(w);
    const int height = static_cast<int>(h);
    // The guard keeps a height of 0 out of the division.
    if (height > 0) s.wide_factor = wide_factor_of(width, height);

    const auto start = std::chrono::steady_clock::now();
    const bool composed = compose(width, height, phase);
    // Stops before write_shot, so the reported time leaves out the file.
    const auto took = std::chrono::steady_clock::now() - start;
    const Shot shot = composed ? write_shot(kShotFile, width, height) : Shot::NotComposed;
    int length;
    if (shot == Shot::Written) {
        const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) / 1e6;
        length = std::snprintf(text.data(), text.size(),
                               "{\"ok\":true,\"ticks\":%d,\"frame\":%u,\"player\":[%d,%.1f,%.1f],\"cam_x\":%.3f,"
                               "\"cam_y\":%.3f,\"ms\":%.2f}",
                               s.tick_count, static_cast<u32>(s.display_frame), 0, double{s.focus_x}, double{s.focus_y},
                               double{s.shown_cam_x}, double{s.shown_cam_y}, ms);
    } else if (shot == Shot::WriteFailed) {
        length = std::snprintf(text.data(), text.size(), "{\"ok\":false,\"error\":\"cannot write scene_shot.ppm\"}");
    } else {
        length = std::snprintf(text.data(), text.size(), "{\"ok\":false,\"error\":\"not in the city view\"}");
    }
    // snprintf returns the length the full text would need, so a cut reply is limited to the 279
    // characters really in the buffer.
    send(reply, context, text.data(), std::min(length, static_cast<int>(text.size()) - 1));
    return 1;
}

void qel_scene_install(vantle::RunOptions* options) {
    if (options == nullptr) return;
    options->frame_start = frame_start;
    options->present_frame = present_frame;
    options->present_subframes = present_subframes;
    // A state keeps no cycle discount: the city view's is put back before the guest goes on.
    options->state_loaded = apply_cycle_shift;
    options->guest_settings = guest_settings;
    options->pin_guest_settings = pin_guest_settings;
}

}  // namespace qelscene
