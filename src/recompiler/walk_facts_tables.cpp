// The table side of the walk's register facts: index bounds from compares, byte and scaled
// indices, table addresses, the pending table record and the jump that uses it, the THUMB
// relative-table tracker and the RAM instruction patch pattern of ARM code.
#include <optional>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "recompiler/walk_facts.h"

namespace vantle {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// Stands for "no bound found" in track_relative_table. Since it is turned away there, adding 1 to
// a bound for the entry count can't wrap to 0.
constexpr u32 kNoBound = 0xFFFF'FFFFu;

// A shift by register is refused because its amount is unknown while walking; LSL #0 counts as
// shifted left.
bool shifted_left(const armv4t::Op2& op2) {
    return op2.is_reg && op2.shift == armv4t::kShiftLsl && !op2.shift_by_reg;
}

bool plain_register(const armv4t::Op2& op2) { return shifted_left(op2) && op2.shift_amount == 0; }

// A byte value times this stays a 32-bit address offset.
bool fits_255(u64 scale) { return scale * 255 < (u64{1} << 32); }

bool is_add_pc_register(const Instr& in) {
    return in.op == IrOp::add && in.rd == 15 && in.rn == 15 && plain_register(in.op2);
}

bool register_offset_lsl(const Instr& in) {
    return in.offset_is_reg && in.offset_shift == armv4t::kShiftLsl;
}

}  // namespace

// Pairs a compare with the branch right behind it. The compare is kept for one call only, so any
// instruction in between drops it.
void WalkFacts::record_compare(const Instr& in) {
    const PendingCompare open = compare_;
    compare_ = {};
    if (open.active && in.op == IrOp::b && !in.is_call && in.pc == open.addr + (in.thumb ? 2u : 4u)) {
        std::optional<u32> max;
        // Unsigned conditions only. CMP r0, #5 with BHI or BLS splits at "at most 5", so max is 5;
        // with BCS or BCC it splits at "below 5", so max is 4. For BCS and BCC an immediate of 0
        // is left out, as 0 - 1 would wrap to the largest value.
        if (in.cond == Cond::hi || in.cond == Cond::ls) {
            max = open.imm;
        } else if ((in.cond == Cond::cs || in.cond == Cond::cc) && open.imm != 0) {
            max = open.imm - 1;
        }
        if (max && (in.cond == Cond::hi || in.cond == Cond::cs)) {
            // Taken when the index is too large: the fall-through holds the bound.
            facts_.regs[open.reg].bound = IndexBound{true, *max, epoch_};
        } else if (max && in.target != 0) {
            // With LS or CC the branch is taken when the index is small, so the bound holds at the
            // target and not on the fall-through. It is filed under the target address for
            // whenever that block is walked.
            note(WalkEvent::Kind::seed_bound, in.target, open.reg, *max);
            finder_.seed_bounds[in.target] = FunctionFinder::SeedBound{open.reg, *max};
        }
    }
    if (in.op == IrOp::cmp && !in.op2.is_reg && in.rn < 16) compare_ = {true, in.rn, in.op2.imm, in.pc};
}

// Reads the facts from before the instruction and writes the new ones, so an instruction whose
// source is also its destination still sees the old source.
void WalkFacts::record_indices(const Instr& in) {
    // A conditional instruction may leave rd as it was, so nothing is concluded from it.
    if (in.rd >= 15 || in.cond != Cond::always || (clobbered_ & (1u << in.rd)) == 0) return;
    const RegisterFacts& f = view();
    const u8 rd = in.rd;
    if (in.op == IrOp::ldrb) {
        facts_.regs[rd].byte = {true, false};
        // The address of the load serves as the identity of the byte: two registers with the same
        // origin hold multiples of the same loaded value.
        facts_.regs[rd].scaled_byte = {true, in.pc, 1, false};
    } else if (in.op == IrOp::ldrsb) {
        facts_.regs[rd].byte = {true, true};
        // A signed scaled index only serves tables inside the RAM code window.
        if (!finder_.ram_window_empty()) facts_.regs[rd].scaled_byte = {true, in.pc, 1, true};
    } else if (in.op == IrOp::mov && in.op2.is_reg && !in.op2.shift_by_reg) {
        const u8 rm = in.op2.rm;
        const u8 n = in.op2.shift_amount;
        // Shifting right by 24 leaves only the top byte: 0 to 255 with LSR, -128 to 127 with ASR.
        if ((in.op2.shift == armv4t::kShiftLsr || in.op2.shift == armv4t::kShiftAsr) && n == 24) {
            facts_.regs[rd].byte = {true, in.op2.shift == armv4t::kShiftAsr};
        }
        if (in.op2.shift == armv4t::kShiftLsl) {
            if (n == 0) facts_.regs[rd].byte = f.regs[rm].byte;
            const ScaledByteIndex& index = f.regs[rm].scaled_byte;
            // LDRB r1 followed by LSL r1, r1, #3 turns scale 1 into scale 8. The product is
            // checked in 64 bits, so the 32-bit shift in the record loses nothing.
            if (n < 24 && index.valid && fits_255(u64{index.scale} << n))
                facts_.regs[rd].scaled_byte = {true, index.origin, index.scale << n, index.is_signed};
            if (n > 0) {
                RegScaled s;
                s.valid = true;
                s.shift = n;
                s.index = rm;
                // LSL r1, r1, #2 overwrites its own index, so r1 can't be asked for the index's
                // bound afterwards.
                s.index_live = rm != rd;
                // The bound is copied with its epoch, so it outlives the index register and a
                // later reader can still tell whether a call came in between.
                if (f.regs[rm].bound.known) {
                    s.has_bound = true;
                    s.bound = f.regs[rm].bound.max;
                    s.bound_epoch = f.regs[rm].bound.epoch;
                }
                facts_.regs[rd].scaled = s;
                // Forgetting a register looks only at marked ones; without the bit, this record
                // would go on naming rm after rm had changed.
                referring_ |= static_cast<u16>(1u << rd);
            }
        }
    } else if (in.op == IrOp::add && shifted_left(in.op2) && in.op2.shift_amount < 24 && in.rn < 15 &&
               in.op2.rm < 15) {
        const u8 n = in.op2.shift_amount;
        const ScaledByteIndex& a = f.regs[in.rn].scaled_byte;
        const ScaledByteIndex& b = f.regs[in.op2.rm].scaled_byte;
        // Multiples add up only if they come from the same load. With r1 = byte * 4, ADD r2, r1,
        // r1, LSL #1 gives 4 + 8, a scale of 12.
        if (a.valid && b.valid && a.origin == b.origin && a.is_signed == b.is_signed) {
            const u64 sum = u64{a.scale} + (u64{b.scale} << n);
            if (fits_255(sum)) facts_.regs[rd].scaled_byte = {true, a.origin, static_cast<u32>(sum), a.is_signed};
        } else {
            const RegConst& cn = f.regs[in.rn].constant;
            const RegConst& cm = f.regs[in.op2.rm].constant;
            // A table base in rn plus a scaled byte: if rm holds byte * 4 and is shifted by 1, the
            // stride is 8.
            if (cn.known && in_image(cn.value) && b.valid && fits_255(u64{b.scale} << n)) {
                facts_.regs[rd].byte_table = {true, cn.value, b.scale << n, b.is_signed};
            } else if (cm.known && in_image(cm.value) && a.valid && fits_255(a.scale)) {
                facts_.regs[rd].byte_table = {true, cm.value, a.scale, a.is_signed};
            }
        }
    }
}

// Recognises a table address built in one instruction (base + index LSL #n) or by a plain ADD of a
// base and a register that may have been shifted earlier. record_table_load picks the result up.
void WalkFacts::record_word_table_add(const Instr& in) {
    if (in.op != IrOp::add || !shifted_left(in.op2) || in.rd >= 15 || in.cond != Cond::always) return;
    // The earlier facts are needed here: in ADD r0, r0, r1 the base constant is still known in r0.
    const RegisterFacts& f = view();
    auto readable_constant = [&](u8 reg) {
        return reg < 16 && f.regs[reg].constant.known && finder_.can_read_at(f.regs[reg].constant.value, 4);
    };
    const u8 n = in.op2.shift_amount;
    WordTableAddress table;
    if (n > 0) {
        if (!readable_constant(in.rn)) return;
        table = {true, f.regs[in.rn].constant.value, 1u << n, false, 0};
        if (f.regs[in.op2.rm].bound.known) {
            table.has_bound = true;
            table.bound = f.regs[in.op2.rm].bound.max;
        }
    } else {
        u8 base_reg = in.rn;
        u8 other = in.op2.rm;
        // An unshifted ADD gives the same sum in either order, so the base may be in either
        // operand. If neither holds a readable constant, no table is recorded.
        if (!readable_constant(base_reg)) std::swap(base_reg, other);
        if (!readable_constant(base_reg)) return;
        table = {true, f.regs[base_reg].constant.value, 0, false, 0};
        const RegScaled& s = f.regs[other].scaled;
        if (s.valid) {
            table.scale = 1u << s.shift;
            // The bound saved at the shift is preferred, since the index register may have been
            // overwritten by then.
            if (s.has_bound) {
                table.has_bound = true;
                table.bound = s.bound;
            } else if (s.index < 16 && f.regs[s.index].bound.known) {
                table.has_bound = true;
                table.bound = f.regs[s.index].bound.max;
            }
        }
    }
    facts_.regs[in.rd].word_table = table;
}

// Opens the pending table record, which says that in.rd now holds a table entry. A later jump
// through that register uses it up in take_table_jump.
void WalkFacts::record_table_load(const Instr& in) {
    if (in.op != IrOp::ldr) return;
    const RegisterFacts& f = view();
    const u8 rb = in.mem_base;
    if (!in.offset_is_reg) {
        const WordTableAddress& wt = f.regs[rb].word_table;
        if (wt.valid && (wt.scale == 4 || wt.scale == 0)) {
            // A post-indexed load reads at the unchanged base; its offset only changes the
            // register afterwards.
            const u32 at = !in.pre_index ? wt.base : in.up ? wt.base + in.offset_imm : wt.base - in.offset_imm;
            const bool bounded = wt.scale == 4 && wt.has_bound;
            // The count is the largest index plus one: CMP r0, #5 with BHI gives bound 5 and 6
            // entries. A scale of 0 leaves the table unbounded, with count 0.
            table_ = {true, at, 4, in.rd, bounded, bounded ? wt.bound + 1 : 0, false, false, false};
            return;
        }
        const ByteIndexedTable& bt = f.regs[rb].byte_table;
        if (bt.valid && !in.writeback && rb < 15 && in.rd < 15) {
            const u32 at = !in.pre_index ? bt.base : in.up ? bt.base + in.offset_imm : bt.base - in.offset_imm;
            if (at % 4 != 0) return;
            // Records of several words with a pointer in one of them. With stride 12 and a load at
            // offset 8, the table starts at base + 8 and every twelfth byte after it begins
            // another entry.
            if (bt.stride >= 8 && bt.stride % 4 == 0) {
                table_ = {true, at, bt.stride, in.rd, false, 0, true, false, bt.is_signed};
            } else if (bt.stride == 4 && !finder_.ram_window_empty() && table_.active && !table_.bounded &&
                       table_.base == at) {
                // Opens no record of its own. It marks the unbounded one already pending at this
                // address, so a jump through BX both enumerates the byte values and validates the
                // word table.
                table_.in_window = true;
            }
        }
        return;
    }
    if (!register_offset_lsl(in) || (in.offset_shift_amount != 0 && in.offset_shift_amount != 2)) return;
    if (!f.regs[rb].constant.known || !finder_.can_read_at(f.regs[rb].constant.value, 4)) return;
    const IndexBound& index = f.regs[in.offset_rm].bound;
    // Only with LSL #2 is the offset register the index itself. Unshifted, it holds a byte offset,
    // and its bound would not count entries.
    const bool bounded = in.offset_shift_amount == 2 && index.known;
    table_ = {true, f.regs[rb].constant.value, 4, in.rd, bounded, bounded ? index.max + 1 : 0, false, false, false};
}

// Sets site and via_bx even when the answer is no, so they mean something only after a true
// result.
bool WalkFacts::is_table_jump(const Instr& in, u32& site, bool& via_bx) const {
    const u8 reg = table_.reg;
    auto target_is_bx = [&](u32 target) {
        return finder_.can_read_at(target, 2) && [&] {
            const Instr veneer = armv4t::ThumbDecoder::decode(finder_.read_u16(target), target);
            return veneer.op == IrOp::bx && veneer.rm == reg;
        }();
    };
    site = in.pc;
    via_bx = true;
    if (in.op == IrOp::bx) return in.rm == reg;
    // A call to a veneer that consists of BX Rd jumps through the loaded entry too.
    if (in.op == IrOp::bl) return target_is_bx(in.target);
    // The two halves of a THUMB BL must be adjacent. The site is then the first half, and the
    // target is the sum of both parts with bit 0 cleared.
    if (in.op == IrOp::bl_lo && bl_hi_.valid && bl_hi_.pc + 2 == in.pc) {
        site = bl_hi_.pc;
        return target_is_bx((bl_hi_.partial_target + in.aux_imm) & ~1u);
    }
    via_bx = false;
    return in.op == IrOp::mov && in.rd == 15 && plain_register(in.op2) && in.op2.rm == reg;
}

void WalkFacts::take_table_jump(u32 site, bool via_bx) {
    const PendingTable record = table_;
    // Cleared before validation, so one table load serves one jump.
    table_ = {};
    unreplayable();  // the validators change the finder's tables and ranges
    ++finder_.stats.table_sites;
    // 0 tells the validators that no entry count is known.
    const u32 wanted = record.bounded ? record.count : 0;
    if (!via_bx) {
        if (!record.byte_domain) validate_word_table(finder_, walked_, record.base, record.stride, site, false, wanted);
        return;
    }
    if (!record.byte_domain && !record.in_window) {
        validate_word_table(finder_, walked_, record.base, record.stride, site, true, wanted);
        return;
    }
    enumerate_byte_table(record);
    if (record.in_window && !record.byte_domain)
        validate_word_table(finder_, walked_, record.base, record.stride, site, true, wanted);
}

// Tries all 256 values of the index byte and seeds the entries that look like functions. Entries
// that fail a test are skipped without ending the scan.
void WalkFacts::enumerate_byte_table(const PendingTable& record) {
    for (s64 i = 0; i < 256; ++i) {
        // For a signed byte, 128 to 255 stand for -128 to -1, so entries below the base are
        // reached too.
        const s64 index = record.is_signed && i >= 128 ? i - 256 : i;
        // Worked out in 64 bits so that an address below 0 or above 32 bits is skipped instead of
        // wrapping round.
        const s64 at = static_cast<s64>(record.base) + static_cast<s64>(record.stride) * index;
        if (at < 0 || at > 0xFFFF'FFFF) continue;
        const u32 addr = static_cast<u32>(at);
        if (!finder_.can_read_at(addr, 4)) continue;
        const u32 word = finder_.read_u32(addr);
        // Bit 0 of an entry selects the mode, as for BX: 0x08000101 means THUMB code at
        // 0x08000100.
        const u32 target = word & ~1u;
        const CpuMode mode = (word & 1u) != 0 ? CpuMode::thumb : CpuMode::arm;
        if (record.in_window && !finder_.fits_ram_window(target)) continue;
        const bool prologue = is_thumb(mode) ? finder_.is_thumb_func_prologue(target)
                                             : finder_.is_arm_func_prologue(target);
        if (prologue && finder_.looks_like_code(target, mode, true)) finder_.add_callback_seed(target, mode);
    }
}

// A configured table is matched by the PC value that the ADD reads, its own address plus 4 in
// THUMB. The result keeps track_relative_table from validating the same jump again.
bool WalkFacts::configured_relative_tables(const Instr& in) {
    if (!is_add_pc_register(in)) return false;
    bool matched = false;
    for (size_t i = 0; i < finder_.thumb_relative_tables.size(); ++i) {
        // A copy, so the entry stays usable whatever the validator does to the finder's list.
        const ThumbRelativeTable t = finder_.thumb_relative_tables[i];
        if (t.pc_value != in.pc + 4) continue;
        matched = true;
        unreplayable();
        validate_thumb_relative_table(finder_, walked_, t.base, t.entry_size, t.count, in.pc, true);
    }
    return matched;
}

// Follows three adjacent THUMB instructions: a byte or halfword load from a table, a doubling of
// the loaded value, and its addition to the PC. A break in the sequence drops the tracker, but the
// breaking instruction may itself start a new one.
void WalkFacts::track_relative_table(const Instr& in, bool configured_matched) {
    if (relative_.active) {
        const RelativeTracker open = relative_;
        relative_ = {};
        if (open.stage == 0 && in.pc == open.next && in.op == IrOp::mov && in.rd == open.reg &&
            shifted_left(in.op2) && in.op2.rm == open.reg && in.op2.shift_amount == 1) {
            relative_ = open;
            relative_.stage = 1;
            relative_.next = in.pc + 2;
            return;
        }
        if (open.stage == 1 && in.pc == open.next && is_add_pc_register(in) && in.op2.rm == open.reg &&
            !configured_matched && jump_table_detection_enabled()) {
            unreplayable();
            ++finder_.stats.table_sites;
            validate_thumb_relative_table(finder_, walked_, open.base, open.entry_size, open.count, in.pc, false);
            return;
        }
    }
    const bool byte_entries = in.op == IrOp::ldrb;
    if ((!byte_entries && in.op != IrOp::ldrh) || !in.offset_is_reg || !in.pre_index || !in.up ||
        in.writeback || in.offset_shift_amount != 0 || in.mem_base >= 15 || in.rd >= 15 || in.offset_rm >= 15)
        return;
    const RegisterFacts& f = view();
    const RegConst& table = f.regs[in.mem_base].constant;
    // The base must be a PC-relative address set in the current epoch. Other constants carry epoch
    // 0, which can't match because the epoch starts at 1.
    if (!table.known || f.regs[in.mem_base].address_epoch != epoch_) return;
    u32 bound = kNoBound;
    const IndexBound& direct = f.regs[in.offset_rm].bound;
    if (byte_entries) {
        if (direct.known && direct.epoch == epoch_) bound = direct.max;
    } else {
        const RegScaled& s = f.regs[in.offset_rm].scaled;
        // Halfword entries need an offset of index * 2, so the bound is looked up for the index
        // before the shift.
        if (!s.valid || s.shift != 1) return;
        if (s.has_bound && s.bound_epoch == epoch_) {
            bound = s.bound;
        } else if (s.index_live && s.index < 16 && f.regs[s.index].bound.known && f.regs[s.index].bound.epoch == epoch_) {
            // The compare may come after the shift. The index register's own bound then counts,
            // provided the register still holds that index.
            bound = f.regs[s.index].bound.max;
        }
    }
    if (bound == kNoBound) return;
    relative_ = {true, 0, in.rd, table.value, byte_entries ? 1u : 2u, bound + 1, in.pc + 2};
}

// Each call clears the tracker first, so the load, the compare and the store must follow one
// another at 4-byte steps.
void WalkFacts::track_ram_patch(const Instr& in) {
    const RegisterFacts& f = view();
    const PatchTracker open = patch_;
    patch_ = {};
    if (open.stage == 1 && in.pc == open.next && in.op == IrOp::cmp && in.rn == open.rd &&
        plain_register(in.op2) && in.op2.rm < 15 && f.regs[in.op2.rm].constant.known) {
        patch_ = open;
        patch_.stage = 2;
        patch_.next = in.pc + 4;
        patch_.expected = f.regs[in.op2.rm].constant.value;
        return;
    }
    // The store must go back to the same base and index, and only on equality: an entry is
    // replaced only where it held the expected word.
    if (open.stage == 2 && in.pc == open.next && in.op == IrOp::str && in.cond == Cond::eq &&
        register_offset_lsl(in) && in.offset_shift_amount == 2 && in.pre_index && in.up && !in.writeback &&
        in.mem_base == open.rb && in.offset_rm == open.rm && in.rd < 15 && in.rd != open.rd &&
        f.regs[in.rd].constant.known) {
        const u32 replacement = f.regs[in.rd].constant.value;
        // Decoded as if at address 0; the fields tested below don't depend on where the
        // instruction lies.
        const Instr patched = armv4t::ArmDecoder::decode(replacement, 0);
        if (patched.op == IrOp::str && patched.cond == Cond::always && !patched.offset_is_reg &&
            patched.rd < 15 && patched.mem_base < 15) {
            note(WalkEvent::Kind::patch_site, open.table, 0, open.expected, replacement);
            finder_.ram_patch_sites.push_back(RamPatchSite{open.table, open.expected, replacement});
        }
        return;
    }
    if (in.op != IrOp::ldr || in.cond != Cond::always || !register_offset_lsl(in) || in.offset_shift_amount != 2 ||
        !in.pre_index || !in.up || in.writeback)
        return;
    const u8 rd = in.rd, rb = in.mem_base, rm = in.offset_rm;
    // If the load overwrote its own base or index, the later store with the same registers would
    // address another place.
    if (rd >= 15 || rb >= 15 || rm >= 15 || rb == rd || rm == rd || !f.regs[rb].constant.known) return;
    const u32 top = f.regs[rb].constant.value >> 24;
    if (top != 0x02 && top != 0x03) return;  // a table in the console's work RAM
    patch_ = {1, in.pc + 4, rd, rb, rm, f.regs[rb].constant.value, 0};
}

}  // namespace vantle
