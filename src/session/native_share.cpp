/*
 * Measures by difference: `frame` stores both running call counts once the start frame is reached,
 * and `print` subtracts them from the current ones. Until then `print` reports that the frame was
 * not reached.
 */
#include "session/native_share.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"
#include "launch/session_config.h"

namespace vantle::session {

std::optional<NativeShare> NativeShare::from_environment() {
    const char* text = std::getenv("VANTLE_NATIVE_SHARE_FROM");
    int frame = 0;
    // Unset, unparsable and negative values all mean no measurement; 0 is valid and starts at the
    // first `frame` call.
    if (text == nullptr || !parse_int(text, frame) || frame < 0) return std::nullopt;
    return NativeShare(static_cast<u64>(frame));
}

void NativeShare::frame(u64 frames_run) {
    // `counting_` latches, so later calls cannot move the starting counts.
    if (counting_ || frames_run < from_frame_) return;
    counting_ = true;
    native_at_start_ = runtime_native_fp_calls();
    all_at_start_ = runtime_fp_calls();
    g_runtime_insn_trace = 1;
    runtime_refresh_region_floor();
}

void NativeShare::print() const {
    if (!counting_) {
        std::printf("native_share from_frame=%llu not_reached=1\n", static_cast<unsigned long long>(from_frame_));
        return;
    }
    // Every instruction reaches runtime_fp_calls; generated code's also reach the native count.
    const u64 native = runtime_native_fp_calls() - native_at_start_;
    // With 1000 calls in all and 900 native, other is 100 and the share 90.0000%; no calls give 0.
    const u64 all = runtime_fp_calls() - all_at_start_;
    std::printf("native_share from_frame=%llu generated=%llu other=%llu share=%.4f%%\n",
                static_cast<unsigned long long>(from_frame_), static_cast<unsigned long long>(native),
                static_cast<unsigned long long>(all - native),
                all != 0 ? 100.0 * static_cast<double>(native) / static_cast<double>(all) : 0.0);
    std::fflush(stdout);
}

}  // namespace vantle::session
