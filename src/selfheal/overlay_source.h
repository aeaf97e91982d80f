// The complete source text of one overlay: the guest function found at an entry address in a
// code image, in the generated-code form, wrapped into the overlay's exports and its runtime
// table. The same text compiles as C (tcc) and as C++ (gcc). Keeps no state; the worker and
// the guest thread may call it at the same time. The image must not change during the call.
#pragma once

#include <string>

#include "common/abi_records.h"
#include "common/types.h"
#include "recompiler/finder_types.h"

namespace vantle {

// The overlay ABI version: the runtime table's version and what "overlay_abi" returns.
inline constexpr u32 kOverlayAbiVersion = VANTLE_OVERLAY_ABI_VERSION;

// Writes the body of `function` (everything between the entry's braces) in the generated-code
// form. `hooked_key` is the function's own key, (start << 1) | thumb: its body begins with the
// function-entry plug-in check and the entry hook, as every hooked generated function does.
using OverlayBodyEmitter = std::string (*)(const Function& function, const u8* image, u64 image_size, u32 image_base,
                                           u64 hooked_key);
// The body writer installed from the start: the function-body emitter in the form overlays need.
// Throws std::invalid_argument when the function has no body text.
std::string generated_overlay_body(const Function& function, const u8* image, u64 image_size, u32 image_base,
                                   u64 hooked_key);
// Installs the body writer (null: none); returns the one installed before. Without one no
// overlay source is produced.
OverlayBodyEmitter install_overlay_body_emitter(OverlayBodyEmitter emitter);
// Whether a body writer is installed, that is, whether overlay sources can be produced at all.
bool overlay_body_emitter_installed();

// The source of the function that starts at pc (bit 0 clear) in the requested instruction set,
// found by one capped finder run; *end (when not null) gets its exclusive end. Empty, with *end
// untouched, when no such function exists or no body writer is installed.
std::string emit_overlay_c(u32 pc, bool thumb, const u8* image, u64 image_size, u32 image_base, u32* end);

}  // namespace vantle
