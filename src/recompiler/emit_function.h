// The function-body emitter: one discovered guest function becomes the statements between the
// braces of its native function `void f(void)` in the generated-code form. It decides the
// body's shape (preamble, labels, native regions, block tails) and lowers every instruction
// through armv4t::ArmCodegen. Keeps no state between calls; any thread.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <string>

#include "common/types.h"
#include "recompiler/finder_types.h"

namespace vantle {

// The body text. `names` maps keys (address * 2 + THUMB flag) to generated function names;
// `alu_override_sites` and `hooked_entries` may be null. `ram_code` emits code that runs from
// guest RAM at a base known only at run time; `native_regions` adds native-region blocks.
// `chain_end` (RAM code; 0 or fn.end: none) runs the body on past fn.end to there through the
// templates after it, 64 bytes each, entering each only where a dispatch would enter it.
// `long_regions` cuts the generator's longer straight regions (the self-heal compiler keeps the
// short ones its overlays have).
// Throws what the instruction lowering throws (std::invalid_argument); no text then.
std::string emit_function_body_str(const Function& fn, const u8* image, u64 image_size, u32 image_base,
                                   const std::map<u64, std::string>& names,
                                   const std::set<u32>* alu_override_sites, const std::set<u64>* hooked_entries,
                                   bool ram_code, bool native_regions, u32 chain_end = 0, bool long_regions = false);

// The same text for fixed addresses, written to `out` in one write.
void emit_function_body(std::ostream& out, const Function& fn, const u8* image, u64 image_size, u32 image_base,
                        const std::map<u64, std::string>& names, const std::set<u32>* alu_override_sites,
                        const std::set<u64>* hooked_entries, bool native_regions);

// True when the link register is overwritten before it is read on every path from `address`.
// False whenever that cannot be shown (missing image, unreadable code, a 256-instruction budget).
bool link_register_dead_at(const u8* image, u64 image_size, u32 image_base, u32 address, bool thumb);

}  // namespace vantle
