// Code-copy seeds: a routine the game copies into RAM usually travels with its neighbours. An
// explicit seed inside a code copy says which instruction set the copy holds; the copy is then
// scanned for function prologues, and each plausible one becomes a speculative seed read from
// the copy's source bytes. A pure query over the seeds, copies, data ranges and image.
#include <unordered_set>

#include "armv4t/arm_decoder.h"
#include "recompiler/function_finder.h"

namespace vantle {

namespace {

constexpr u32 kMovR12Sp = 0xE1A0'C00D;  // the frame set-up that precedes an APCS push

bool copy_contains(const CodeCopy& copy, u32 addr) {
    return copy.dest <= addr && addr - copy.dest < copy.size;
}

// A full-descending push on SP, whatever its condition and whether or not it saves LR.
bool is_arm_push(const armv4t::Instr& in) {
    return in.op == armv4t::IrOp::stm && !in.block_load && in.block_base == 13 && in.block_pre &&
           !in.block_up && in.block_writeback && in.reg_list != 0;
}

}  // namespace

std::vector<FunctionSeed> FunctionFinder::collect_code_copy_seeds() const {
    std::vector<FunctionSeed> out;
    std::unordered_set<u64> keys;
    for (const FunctionSeed& seed : seeds) keys.insert(code_key(seed.addr, seed.mode));

    auto emit = [&](const CodeCopy& copy, u32 addr, CpuMode mode) {
        if (!keys.insert(code_key(addr, mode)).second) return;
        FunctionSeed seed = speculative_seed(addr, mode);
        seed.source = copy.source + (addr - copy.dest);
        out.push_back(std::move(seed));
    };

    for (const CodeCopy& copy : code_copies) {
        bool arm = false;
        bool thumb = false;
        for (const FunctionSeed& seed : seeds) {
            if (!copy_contains(copy, seed.addr)) continue;
            (is_thumb(seed.mode) ? thumb : arm) = true;
        }
        const u64 copy_end = u64{copy.dest} + copy.size;
        if (arm) {
            for (u64 at = (u64{copy.dest} + 3) & ~u64{3}; at + 4 <= copy_end; at += 4) {
                const u32 pc = static_cast<u32>(at);
                if (!can_read_at(pc, 4)) break;
                if (!is_arm_push(armv4t::ArmDecoder::decode(read_u32(pc), pc))) continue;
                u32 start = pc;
                if (at >= u64{copy.dest} + 4 && read_u32(pc - 4) == kMovR12Sp) start = pc - 4;
                if (looks_like_code(start, CpuMode::arm, true)) emit(copy, start, CpuMode::arm);
            }
        }
        if (thumb) {
            for (u64 at = (u64{copy.dest} + 1) & ~u64{1}; at + 2 <= copy_end; at += 2) {
                const u32 pc = static_cast<u32>(at);
                if (!can_read_at(pc, 2)) break;
                const u16 half = read_u16(pc);
                // PUSH with or without LR, and not with an empty list (LR counts as a member).
                if ((half & 0xFE00) != 0xB400 || (half & 0x01FF) == 0) continue;
                if (looks_like_code(pc, CpuMode::thumb, true)) emit(copy, pc, CpuMode::thumb);
            }
        }
    }
    return out;
}

}  // namespace vantle
