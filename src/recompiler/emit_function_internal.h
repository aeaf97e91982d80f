// Shared by the body emitter's files (and its tests): image reads, the merged blocks and the
// analyses that run before any text is written.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "armv4t/instr.h"
#include "recompiler/finder_types.h"

namespace vantle {

// Decodes the instruction at guest address `address` of an image loaded at `image_base`
// (no copy translation). False when the image does not hold it.
bool decode_image_instr(const u8* image, u64 image_size, u32 image_base, u32 address, bool thumb,
                        armv4t::Instr& out);

// Where a function's instructions are read: the run-time address a lies in the image at
// a - start + source (source 0 meaning start).
struct FunctionImage {
    const u8* image = nullptr;
    u64 size = 0;
    u32 base = 0;
    u32 start = 0;
    u32 source = 0;
    bool thumb = false;

    u32 instr_size() const { return thumb ? 2u : 4u; }
    bool is_copy() const { return source != 0 && source != start; }
    // Decodes the instruction that runs at `address`; `raw` gets its halfword or word.
    bool read(u32 address, armv4t::Instr& out, u32* raw = nullptr) const;
};

// Extra blocks plus [start, end), sorted and merged; touching blocks merge.
std::vector<std::pair<u32, u32>> merged_blocks(const Function& fn);

struct NativeRegion {
    std::vector<armv4t::Instr> instructions;
    // Loop regions: ALU instructions and the branch back to the first of them, taken inside
    // the region for as long as its budget lasts.
    bool idle_branch = false;  // the back-edge is an idle-elision site
    std::vector<u32> written;  // registers the loop's instructions write
    // The chain the loop's region runs on after it: runs[k] are the ALU instructions after
    // the k-th loop (this one first), chained[k] the start of the loop after runs[k]; the
    // region leaves at chain_end.
    std::vector<std::vector<armv4t::Instr>> runs;
    std::vector<u32> chained;
    u32 chain_end = 0;
    bool chain_leaves_block = false;  // chain_end is the block's end: no label there
};

// Everything the text needs from the analyses.
struct FunctionScan {
    std::set<u32> branch_labels;
    std::set<u32> idle_branches;
    std::set<u32> return_sites;
    std::map<u32, u32> call_jumps;            // BL address to its target
    std::map<u32, u32> thumb_call_targets;    // THUMB bl second half to the target its first half sets
    std::map<u32, NativeRegion> regions;      // region start
    std::map<u32, u32> region_ends;           // address after a region's last instruction to its start
    std::map<u32, NativeRegion> loops;        // loop region start (the loop's first instruction)
    std::set<u32> region_fallbacks;           // loads and stores inside regions
};

FunctionScan scan_function(const Function& fn, const FunctionImage& img,
                           const std::vector<std::pair<u32, u32>>& blocks,
                           const std::set<u32>* alu_override_sites, bool ram_code, bool native_regions,
                           bool long_regions = false);

}  // namespace vantle
