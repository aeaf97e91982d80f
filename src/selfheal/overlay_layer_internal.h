// Shared by the overlay layer and its loader: the settings every compile uses, the layer's
// switches, installing a result and building a request's code image.
#pragma once

#include <string>
#include <vector>

#include "selfheal/overlay_callbacks.h"
#include "selfheal/overlay_compile_job.h"

namespace vantle {

// Set by the start before the worker exists; read-only while it runs.
struct OverlaySettings {
    HealBackend backend = HealBackend::tcc;
    OverlayCacheDir cache;  // the active backend's directory
    GbaOverlayCallbacks callbacks{};
    std::vector<u8> bios;  // 16 KiB copy, or empty
};
OverlaySettings& overlay_settings();

// Switches the layer on (and remembers that it was) or off.
void overlay_layer_set_active(bool active);
void overlay_start_worker();

// Installs or overwrites the healed entry with zero calls; `code` (RAM code only, else null) is
// the bytes [pc, end) it was compiled from.
void install_healed(u64 key, const OverlayCompiled& compiled, const u8* code);

// The code image of a request: the ROM view, the BIOS copy or, when `ram` allows it, a RAM
// snapshot. False when none applies.
bool build_work_item(u32 pc, bool thumb, bool ram, OverlayWorkItem* item);

// The compile job every caller runs; tests install a fake one (null: the real job again).
using OverlayCompileJob = bool (*)(const OverlayWorkItem& item, const OverlayCacheDir& cache,
                                   const GbaOverlayCallbacks* callbacks, bool allow_compile, HealBackend backend,
                                   OverlayCompiled* result, std::string* error);
OverlayCompileJob install_overlay_compile_job(OverlayCompileJob job);
bool run_overlay_compile_job(const OverlayWorkItem& item, const OverlayCacheDir& cache, bool allow_compile,
                             HealBackend backend, OverlayCompiled* result, std::string* error);

// Forgets every table and counter (tests only; the worker must be stopped).
void overlay_layer_reset_for_tests();

}  // namespace vantle
