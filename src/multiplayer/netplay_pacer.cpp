#include "multiplayer/netplay_pacer.h"

#include <time.h>

#include <cerrno>

namespace vantle {

s64 GbaNetplayPacer::now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<s64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void GbaNetplayPacer::ticked(s64 now) {
    if (deadline_ != 0 && now <= deadline_ + kCatchUpNs) deadline_ += kFramePeriodNs;
    else deadline_ = now + kFramePeriodNs;
}

void GbaNetplayPacer::idle() {
    timespec left{0, 1000000};
    // A relative sleep reports what remained when a signal cut it short.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace vantle
