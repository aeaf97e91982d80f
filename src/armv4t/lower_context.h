// What every instruction lowering shares: the emission context that the function-body emitter
// fills per function, and the text builders for addresses, local names and cycle costs. The
// cycle texts are C expressions the generated code evaluates at run time against the live
// wait-state table. Builders keep no state and may run on any thread.
#pragma once

#include <map>
#include <set>
#include <string>

#include "armv4t/instr.h"

namespace armv4t {

// Read-only during lowering. The pointed-to sets and maps belong to the caller and live for
// one body emission.
struct CodegenCtx {
    const std::map<u64, std::string>* names = nullptr;  // key: guest address * 2 + THUMB flag
    u32 range_start = 0;  // first address of the block; also the address `pc_base` stands for
    u32 range_end = 0;    // exclusive end of the block
    u8 thumb = 0;
    u8 bx_may_return = 0;       // per instruction: a bx here may return from the function
    std::string pc_base;        // run-time PC base expression; empty for fixed addresses
    u8 live_immediate = 0;      // per instruction: the ARM immediate is re-read at run time
    const std::set<u32>* idle_branches = nullptr;
    const std::set<u32>* alu_override_sites = nullptr;
    const std::map<u32, u32>* bl_jumps = nullptr;
    const std::map<u32, u32>* bl_targets = nullptr;  // THUMB bl second half to the target its first half sets
    const std::set<u32>* labels = nullptr;
    u8 native_region = 0;
    u8 loop_back_edge = 0;      // per instruction: the branch closing a native loop region
    std::string loop_label_suffix;  // appended to that region's labels (a loop repeated in another's chain)
    // Per instruction: the branch back to a straight region's first instruction, which runs the
    // next pass inside the region while begin would let it (the region's instruction count; 0:
    // none).
    u32 region_pass = 0;
    // RAM code whose body runs on through the templates after its own: their size (0: none). A
    // jump from one to another goes on in the body only where runtime_native_ram_chain says a
    // dispatch would do nothing else.
    u32 ram_chunk = 0;
    // Per instruction: the first of a gated run (lower_gate.cpp), whose test lines end in the
    // gate before the run's gated copy.
    u8 gate_head = 0;
};

// "0x%08Xu" of the value.
std::string fmt_hex32(u32 value);
// "%x" of the value: the suffix of native-region labels.
std::string lower_hex(u32 value);
// "_%08X" of the instruction address: the suffix of its local names.
std::string uniq_suffix(const Instr& in);
// "_cyc" + the suffix: the instruction's cycle variable.
std::string cyc_var_for(const Instr& in);
// A guest address as text: a constant, or relative to `pc_base` when the code is relocatable.
std::string pc_expr(u32 address, const CodegenCtx& ctx);
// Wait states of one code fetch at a fixed address.
std::string fetch_wait_expr(u32 address, bool thumb, bool sequential);
// cycles + the fetch wait, folded to one constant when the wait is a constant.
std::string cost_with_fetch(u32 cycles, u32 address, bool thumb, bool sequential,
                            const CodegenCtx& ctx);
// The prefetch correction after a data access by cartridge code; empty elsewhere. `pc_flags`
// is appended to the pc text (common/wait_table.h's pc bits).
std::string prefetch_adjust_stmt(const Instr& in, const std::string& cycles,
                                 const std::string& address, const std::string& indent,
                                 const CodegenCtx& ctx, const std::string& pc_flags = {});
// The prefetch correction of a jump (any write of R15) by cartridge code; empty elsewhere.
std::string prefetch_jump_stmt(const Instr& in, const std::string& indent, const CodegenCtx& ctx);

}  // namespace armv4t
