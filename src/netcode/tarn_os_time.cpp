// Clocks, the sleep and the random source of the platform layer. Both monotonic clocks of the
// library read CLOCK_MONOTONIC, because callers mix their values.
#include "netcode/tarn_os.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>

namespace {

timespec read_clock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return now;
}

uint64_t to_ms(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The test seam's shift of the monotonic clock (never set outside tests).
int64_t g_monotonic_shift_ms = 0;

}  // namespace

extern "C" {

uint64_t tarn_os_wall_ms(void) { return to_ms(read_clock(CLOCK_REALTIME)); }

uint64_t tarn_os_monotonic_ms(void) {
    return to_ms(read_clock(CLOCK_MONOTONIC)) + static_cast<uint64_t>(g_monotonic_shift_ms);
}

void tarn_os_test_shift_monotonic_ms(int64_t delta_ms) { g_monotonic_shift_ms += delta_ms; }

void tarn_os_sleep_micros(uint32_t micros) {
    if (micros == 0) return;
    timespec left{};
    left.tv_sec = static_cast<time_t>(micros / 1000000u);
    left.tv_nsec = static_cast<long>(micros % 1000000u) * 1000L;
    // A relative sleep reports what is left when a signal cuts it short; sleep that remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

int tarn_os_random_bytes(void* buffer, size_t length) {
    if (length == 0) return 0;
    if (buffer == nullptr) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    // getrandom hands out large requests in parts (and at most 32 MiB - 1 per call).
    while (length > 0) {
        size_t piece = length < 0x1FFFFFFu ? length : 0x1FFFFFFu;
        ssize_t got = getrandom(out, piece, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // extern "C"
