// Register facts of the function walk: a small abstract state of the guest registers (known
// constants, copies, stack slots, bounded and scaled indices, table addresses) kept while one
// block of guest code is followed, and the per-instruction step that updates it. The step
// finds table jumps and hands them to the validators, turns code pointers in literals and
// stores into seeds, and bounds tables by the compares that guard them. Fixed arrays only: the
// step allocates only when it records a seed, a bound or a patch site. One walk, one thread.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "armv4t/instr.h"
#include "common/types.h"
#include "recompiler/function_finder.h"
#include "recompiler/jump_tables.h"
#include "recompiler/walk_memo.h"
#include "recompiler/walked_function.h"

namespace vantle {

struct RegConst {
    bool known = false;
    u32 value = 0;

    bool operator==(const RegConst&) const = default;
};

struct RegAlias {  // the register equals `base` + `offset`
    bool valid = false;
    u8 base = 0;
    s32 offset = 0;

    bool operator==(const RegAlias&) const = default;
};

struct IndexBound {  // the register, used as an index, is at most `max`
    bool known = false;
    u32 max = 0;
    u64 epoch = 0;

    bool operator==(const IndexBound&) const = default;
};

struct RegScaled {  // the register equals register `index` shifted left by `shift`
    bool valid = false;
    u8 shift = 0;
    bool has_bound = false;
    u32 bound = 0;
    u8 index = 0xFF;
    u64 bound_epoch = 0;
    bool index_live = false;

    bool operator==(const RegScaled&) const = default;
};

struct ByteValue {
    bool is_byte = false;
    bool is_signed = false;

    bool operator==(const ByteValue&) const = default;
};

struct ScaledByteIndex {  // a loaded byte times `scale`; `origin` is the address of the load
    bool valid = false;
    u32 origin = 0;
    u32 scale = 0;
    bool is_signed = false;

    bool operator==(const ScaledByteIndex&) const = default;
};

struct ByteIndexedTable {  // base + byte index * stride
    bool valid = false;
    u32 base = 0;
    u32 stride = 0;
    bool is_signed = false;

    bool operator==(const ByteIndexedTable&) const = default;
};

struct WordTableAddress {  // base + index * scale; scale 0: the index is not known to be scaled
    bool valid = false;
    u32 base = 0;
    u32 scale = 0;
    bool has_bound = false;
    u32 bound = 0;

    bool operator==(const WordTableAddress&) const = default;
};

struct StackSlot {
    bool valid = false;
    u8 base = 0;
    s32 offset = 0;
    u32 value = 0;

    bool operator==(const StackSlot&) const = default;
};

// Everything known about one register, in one record: a step copies and clears the records of
// the few registers it changes, so each is kept together.
struct RegisterRecord {
    RegConst constant{};
    u64 address_epoch = 0;  // epoch of a PC-relative constant, 0 otherwise
    RegAlias alias{};
    IndexBound bound{};
    RegScaled scaled{};
    ByteValue byte{};
    ScaledByteIndex scaled_byte{};
    ByteIndexedTable byte_table{};
    WordTableAddress word_table{};

    bool operator==(const RegisterRecord&) const = default;
};

// Everything known about the sixteen registers and the stack slots.
struct RegisterFacts {
    std::array<RegisterRecord, 16> regs{};
    std::array<StackSlot, 8> slots{};

    bool operator==(const RegisterFacts&) const = default;
};

class WalkFacts {
public:
    WalkFacts(FunctionFinder& finder, WalkedFunction& walked);

    // A new block: nothing is known and the epoch moves on.
    void begin_block();
    // The function starts with this register bounded (from the finder's seed bounds).
    void bound_at_entry(u8 reg, u32 max);

    // Updates the facts for one decoded instruction of the walked function, after the walk
    // has noted its targets. Every rule reads the facts as they stood before the instruction.
    // The step owns the epoch: it moves on after every call (each half of a THUMB BL pair)
    // and SWI, and at every block start.
    void step(const armv4t::Instr& in);

    const RegisterFacts& facts() const { return facts_; }
    u64 epoch() const { return epoch_; }
    // Where the step records its effects on the finder; none: nothing is recorded.
    void set_log(WalkLog* log) { log_ = log; }
    // Adds everything that decides the later steps to a state fingerprint: the facts with their
    // epochs relative to the current one, the open patterns and the stack slots.
    void mix_state(StateMixer& mixer) const;
    // The value stored in the stack slot that a load (LDR PC, LDM with the PC) reads.
    std::optional<u32> slot_value_for_load(const armv4t::Instr& in) const;

    // Helpers of the rules, public for the walk.
    static bool may_clobber_register(const armv4t::Instr& in, u8 reg);
    static u16 clobber_mask(const armv4t::Instr& in);
    std::optional<u32> transfer_address(const armv4t::Instr& in) const;
    std::optional<s32> slot_offset(const armv4t::Instr& in, u8 reg, bool after_writeback) const;
    std::optional<std::pair<u8, s32>> canonical_slot(const armv4t::Instr& in) const;
    std::pair<u8, s32> translate_alias(u8 reg, s32 offset) const;

private:
    struct PendingCompare {
        bool active = false;
        u8 reg = 0;
        u32 imm = 0;
        u32 addr = 0;
    };
    struct PendingTable {
        bool active = false;
        u32 base = 0;
        u32 stride = 0;
        u8 reg = 0;
        bool bounded = false;
        u32 count = 0;
        bool byte_domain = false;
        bool in_window = false;
        bool is_signed = false;
    };
    struct RelativeTracker {
        bool active = false;
        u8 stage = 0;
        u8 reg = 0;
        u32 base = 0;
        u32 entry_size = 0;
        u32 count = 0;
        u32 next = 0;
    };
    // LDR Rd, [Rb, Rm, LSL #2] from a RAM table, then CMP Rd, Rx, then STREQ Ry at the same place.
    struct PatchTracker {
        u8 stage = 0;  // 0: idle, 1: after the load, 2: after the compare
        u32 next = 0;
        u8 rd = 0, rb = 0, rm = 0;
        u32 table = 0;
        u32 expected = 0;
    };
    struct BlHalf {
        bool valid = false;
        u32 pc = 0;
        u32 partial_target = 0;
    };

    // Rule families (walk_facts.cpp, walk_facts_tables.cpp). `before_` holds the facts as they
    // stood before the instruction; the rules write `facts_`.
    bool is_table_jump(const armv4t::Instr& in, u32& site, bool& via_bx) const;
    void take_table_jump(u32 site, bool via_bx);
    void enumerate_byte_table(const PendingTable& record);
    void invalidate(const armv4t::Instr& in, u16 clobbered);
    void forget_register(u8 reg, bool keep_bound);
    void record_constant(const armv4t::Instr& in);
    void record_literal(const armv4t::Instr& in, u32 value);
    void record_store(const armv4t::Instr& in);
    void record_block_store(const armv4t::Instr& in);
    void record_block_load(const armv4t::Instr& in);
    void record_compare(const armv4t::Instr& in);
    void record_indices(const armv4t::Instr& in);
    void record_word_table_add(const armv4t::Instr& in);
    void record_table_load(const armv4t::Instr& in);
    void track_relative_table(const armv4t::Instr& in, bool configured_matched);
    bool configured_relative_tables(const armv4t::Instr& in);
    void end_of_call();
    void track_ram_patch(const armv4t::Instr& in);
    void remember_slot(u8 base, s32 offset, u32 value);
    void forget_slot(u8 base, s32 offset);
    void forget_all_slots() {
        facts_.slots = {};
        any_slot_ = false;
        slots_changed_ = true;
    }
    void forget_slots_based_on(u8 reg);
    u32 pc_value(const armv4t::Instr& in) const;
    void note(WalkEvent::Kind kind, u32 a, u8 small = 0, u32 b = 0, u32 c = 0) {
        if (log_ != nullptr) log_->add(kind, a, small, b, c);
    }
    void unreplayable() {
        if (log_ != nullptr) log_->unreplayable();
    }
    bool in_image(u32 addr) const;
    // Inside a step the rules see the facts as they stood before the instruction.
    const RegisterFacts& view() const { return in_step_ ? before_ : facts_; }
    // Brings `before_` level with `facts_` again after a step changed these registers.
    void sync_before(u16 touched);

    FunctionFinder& finder_;
    WalkedFunction& walked_;
    RegisterFacts facts_;
    // Between steps an exact copy of `facts_`, kept level register by register: a step
    // changes the facts of a few registers, and copying the whole table before every
    // instruction was most of the walk's cost.
    RegisterFacts before_;
    u16 clobbered_ = 0;  // clobber_mask of the current step's instruction
    u16 touched_ = 0;    // the registers the current step has changed or may change
    // The registers that may hold an alias or a live scaled index, which refer to another
    // register: forgetting a register looks only at these.
    u16 referring_ = 0;
    bool any_slot_ = false;      // a stack slot may be valid
    bool slots_changed_ = false; // the current step wrote the stack slots
    bool jump_tables_ = jump_table_detection_enabled();
    bool in_step_ = false;
    u64 epoch_ = 1;
    PendingCompare compare_;
    PendingTable table_;
    RelativeTracker relative_;
    PatchTracker patch_;
    BlHalf bl_hi_;
    WalkLog* log_ = nullptr;
};

}  // namespace vantle
