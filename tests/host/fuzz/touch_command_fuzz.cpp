// Fuzz target: touch_tcp_command on a fresh hub. Every reply, and every report after a few
// drained frames, is valid JSON for both readers; a request that is not a touch command leaves
// the reply untouched.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "host/touch_commands.h"
#include "host/touch_hub.h"

namespace {

constexpr int kFramesAfterCommand = 6;

void fresh_hub(vantle::TouchHub& hub) {
    hub.set_presentation(vantle::TouchPresentation{});
    hub.set_timing(350, 450);
    hub.reset_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool dirty = true;
    vantle::TouchHub& hub = vantle::TouchHub::instance();
    // Resetting fills every history ring, so it is skipped while nothing has touched the hub.
    if (dirty) fresh_hub(hub);
    dirty = false;

    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string reply = "\x01untouched";
    if (!vantle::touch_tcp_command(request, reply)) {
        if (reply != "\x01untouched") fuzzcheck::finding("reply changed for a request that is not a touch command", request);
        return 0;
    }
    dirty = true;
    fuzzcheck::check_reply(reply, request);
    for (int frame = 1; frame <= kFramesAfterCommand; ++frame) hub.drain(static_cast<std::uint64_t>(frame), 0);
    fuzzcheck::check_reply(hub.status_json(), request);
    fuzzcheck::check_reply(hub.events_json(0, 64), request);
    fuzzcheck::check_reply(hub.gestures_json(0, 64), request);
    return 0;
}
