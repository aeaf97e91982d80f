// The counter scan of an idle loop's THUMB body. Each instruction is reduced to the registers
// it reads and writes, the flags it reads and sets, and whether it is a counter's step
// (Rd = Rd +/- constant); anything the scan does not know ends it with no counters.
#include "runtime/idle_counters.h"

#include <algorithm>

#include "armv4t/interpreter.h"
#include "gba/bus.h"

namespace vantle {

namespace {

constexpr u32 kMaxBodyHalfwords = 32;
constexpr u8 kN = 8, kZ = 4, kC = 2, kV = 1;  // kN >> f for flag f = 0..3
constexpr u8 kNZ = kN | kZ, kNZCV = kN | kZ | kC | kV;

struct Effect {
    u16 reads = 0;   // registers
    u16 writes = 0;
    u8 flags_read = 0;
    u8 flags_set = 0;
    s8 step_register = -1;  // Rd of Rd = Rd + step
    s16 step = 0;
    s8 compare_register = -1;  // Rd of CMP Rd, #imm
    u8 compare = 0;
    bool load = false;
    bool known = true;
    bool branch = false;
    bool conditional = false;
    u8 condition = 0;
    u32 target = 0;
};

u16 bit(u32 r) { return static_cast<u16>(1u << r); }

// A step Rd = Rd + step (step nonzero); a zero step is an ordinary read and write.
void set_step(Effect& e, u32 rd, s32 step, u8 flags) {
    e.flags_set = flags;
    if (step == 0) {
        e.reads = bit(rd);
        e.writes = bit(rd);
        return;
    }
    e.step_register = static_cast<s8>(rd);
    e.step = static_cast<s16>(step);
}

Effect decode(u16 h, u32 address) {
    Effect e;
    const u32 rd = h & 7u, rs = (h >> 3) & 7u;
    if ((h >> 13) == 0) {
        const u32 op = (h >> 11) & 3u;
        if (op != 3) {  // shift by an immediate: LSL #0 leaves C
            e.reads = bit(rs);
            e.writes = bit(rd);
            e.flags_set = op == 0 && ((h >> 6) & 31u) == 0 ? kNZ : static_cast<u8>(kNZ | kC);
            return e;
        }
        const bool immediate = ((h >> 10) & 1u) != 0, sub = ((h >> 9) & 1u) != 0;
        const u32 rn = (h >> 6) & 7u;
        if (immediate && rd == rs) {
            set_step(e, rd, sub ? -static_cast<s32>(rn) : static_cast<s32>(rn), kNZCV);
            return e;
        }
        e.reads = static_cast<u16>(bit(rs) | (immediate ? 0 : bit(rn)));
        e.writes = bit(rd);
        e.flags_set = kNZCV;
        return e;
    }
    if ((h >> 13) == 1) {  // MOV/CMP/ADD/SUB with an 8-bit immediate
        const u32 op = (h >> 11) & 3u, r = (h >> 8) & 7u, imm = h & 0xFFu;
        if (op == 0) {
            e.writes = bit(r);
            e.flags_set = kNZ;
        } else if (op == 1) {
            e.reads = bit(r);
            e.flags_set = kNZCV;
            e.compare_register = static_cast<s8>(r);
            e.compare = static_cast<u8>(imm);
        } else {
            set_step(e, r, op == 2 ? static_cast<s32>(imm) : -static_cast<s32>(imm), kNZCV);
        }
        return e;
    }
    if ((h >> 10) == 0x10) {  // register ALU operations
        const u32 op = (h >> 6) & 15u;
        const bool reads_rd = op != 9 && op != 15, writes_rd = op != 8 && op != 10 && op != 11;
        e.reads = static_cast<u16>(bit(rs) | (reads_rd ? bit(rd) : 0));
        e.writes = writes_rd ? bit(rd) : 0;
        e.flags_read = op == 5 || op == 6 ? kC : 0;
        // A shift by a register of amount 0 leaves C, and MUL leaves it undefined: neither
        // counts as replacing it.
        const bool full = op == 5 || op == 6 || op == 9 || op == 10 || op == 11;
        e.flags_set = full ? kNZCV : kNZ;
        return e;
    }
    if ((h >> 10) == 0x11) {  // high-register ADD/CMP/MOV; BX ends the scan
        const u32 op = (h >> 8) & 3u;
        const u32 hd = rd | ((h >> 4) & 8u), hs = rs | ((h >> 3) & 8u);
        if (op == 3 || (op != 1 && hd == 15)) {
            e.known = false;
            return e;
        }
        e.reads = static_cast<u16>(bit(hs) | (op != 2 ? bit(hd) : 0));
        e.writes = op != 1 ? bit(hd) : 0;
        e.flags_set = op == 1 ? kNZCV : 0;
        return e;
    }
    if ((h >> 11) == 0x09) {  // LDR from the literal pool
        e.writes = bit((h >> 8) & 7u);
        return e;
    }
    const bool load = ((h >> 11) & 1u) != 0;
    if ((h >> 12) == 0x5) {  // loads and stores with a register offset
        const bool halfword_form = ((h >> 9) & 1u) != 0;
        const bool is_load = halfword_form ? (((h >> 10) & 3u) != 0) : load;
        if (!is_load) {
            e.known = false;
            return e;
        }
        e.reads = static_cast<u16>(bit(rs) | bit((h >> 6) & 7u));
        e.writes = bit(rd);
        e.load = true;
        return e;
    }
    if ((h >> 13) == 3 || (h >> 12) == 8) {  // loads with an immediate offset (word, byte, halfword)
        if (!load) {
            e.known = false;
            return e;
        }
        e.reads = bit(rs);
        e.writes = bit(rd);
        e.load = true;
        return e;
    }
    if ((h >> 12) == 9 && load) {  // SP-relative load
        e.reads = bit(13);
        e.writes = bit((h >> 8) & 7u);
        return e;
    }
    if ((h >> 12) == 0xD) {
        const u32 cond = (h >> 8) & 15u;
        if (cond >= 14) {
            e.known = false;
            return e;
        }
        e.branch = true;
        e.conditional = true;
        e.condition = static_cast<u8>(cond);
        e.flags_read = kNZCV;
        e.target = address + 4 + static_cast<u32>(static_cast<s32>(static_cast<s8>(h & 0xFFu)) * 2);
        return e;
    }
    if ((h >> 11) == 0x1C) {
        e.branch = true;
        const s32 offset = static_cast<s32>(static_cast<u32>(h & 0x7FFu) << 21) >> 20;
        e.target = address + 4 + static_cast<u32>(offset);
        return e;
    }
    e.known = false;
    return e;
}

// The head's load, its register read by one CMP with an immediate and by nothing else, and
// that CMP's flags read only by the back-edge after it: nothing between them sets or reads
// flags, and the body has no other branch, so each pass's end depends on the value alone.
void find_poll(const Effect* effects, u32 length, u16 counters, IdleCounters& out) {
    const Effect& head = effects[0];
    const Effect& back = effects[length - 1];
    if (!head.load || length < 3 || !back.conditional) return;
    u32 p = 0;
    while (p < 8 && head.writes != bit(p)) ++p;
    if (p == 8 || (head.reads & bit(p)) != 0 || (counters & bit(p)) != 0) return;
    s32 compare_at = -1;
    for (u32 i = 1; i + 1 < length; ++i) {
        const Effect& e = effects[i];
        if (e.branch || e.flags_read != 0) return;
        if (e.compare_register == static_cast<s8>(p)) {
            if (compare_at >= 0) return;
            compare_at = static_cast<s32>(i);
        } else if (((e.reads | e.writes) & bit(p)) != 0) {
            return;
        } else if (compare_at >= 0 && e.flags_set != 0) {
            return;
        }
    }
    if (compare_at < 0) return;
    out.poll_register = static_cast<s8>(p);
    out.poll_compare = effects[compare_at].compare;
    out.poll_condition = back.condition;
}

}  // namespace

u32 idle_compare_flags(u32 value, u32 compare) {
    const u32 result = value - compare;
    const u32 n = result & 0x8000'0000u;
    const u32 z = result == 0 ? 0x4000'0000u : 0u;
    const u32 c = value >= compare ? 0x2000'0000u : 0u;
    const u32 v = (((value ^ compare) & (value ^ result)) >> 31) << 28;
    return n | z | c | v;
}

bool idle_poll_continues(const IdleCounters& counters, u32 value) {
    // The back-edge is a THUMB conditional branch: never "always".
    if (counters.poll_condition >= 14) return false;
    const armv4t::CPSR flags = armv4t::unpack_cpsr(idle_compare_flags(value, counters.poll_compare));
    return armv4t::Interpreter::cond_passes(static_cast<armv4t::Cond>(counters.poll_condition), flags);
}

IdleCounters scan_idle_counters(const u16* body, u32 halfwords, u32 site) {
    Effect effects[kMaxBodyHalfwords];
    u32 length = 0;  // instructions up to and including the branch back to the head
    for (u32 i = 0; i < halfwords && i < kMaxBodyHalfwords; ++i) {
        const u32 address = site + 2 * i;
        effects[i] = decode(body[i], address);
        if (!effects[i].known) return {};
        if (effects[i].branch && effects[i].target == site) {
            length = i + 1;
            break;
        }
        // An unconditional branch elsewhere leaves the straight run.
        if (effects[i].branch && !effects[i].conditional) return {};
    }
    if (length == 0) return {};
    const u32 end = site + 2 * length;

    // Candidates: one step each and no other use of the register.
    u16 other_use = 0, stepped = 0, stepped_twice = 0;
    s16 step[8] = {};
    for (u32 i = 0; i < length; ++i) {
        const Effect& e = effects[i];
        // Every branch but the back-edge leaves the loop.
        if (e.branch && e.target != site && e.target >= site && e.target < end) return {};
        other_use = static_cast<u16>(other_use | e.reads | e.writes);
        if (e.step_register >= 0) {
            const u16 r = bit(static_cast<u32>(e.step_register));
            stepped_twice = static_cast<u16>(stepped_twice | (stepped & r));
            stepped = static_cast<u16>(stepped | r);
            step[e.step_register] = e.step;
        }
    }
    u16 counters = static_cast<u16>(stepped & ~stepped_twice & ~other_use & 0xFFu);

    // A step's flags must be replaced before anything reads them, in this pass or, through
    // the back-edge, in the next: the flags the body leaves come round to the head.
    u16 taint[4] = {};  // per flag (N, Z, C, V): the counters whose step set it last
    auto run_body = [&](bool check) {
        for (u32 i = 0; i < length; ++i) {
            const Effect& e = effects[i];
            for (u32 f = 0; f < 4; ++f) {
                if (check && (e.flags_read & (kN >> f)) != 0) counters = static_cast<u16>(counters & ~taint[f]);
            }
            const u16 source = e.step_register >= 0 ? bit(static_cast<u32>(e.step_register)) : u16{0};
            for (u32 f = 0; f < 4; ++f) {
                if ((e.flags_set & (kN >> f)) != 0) taint[f] = source;
            }
        }
    };
    run_body(false);
    run_body(true);

    IdleCounters out;
    find_poll(effects, length, counters, out);
    // Flags a step leaves at the back-edge are the status of every visit: one step must have
    // set all four, so that a skip can set them as that step's last pass would have.
    const u16 left = static_cast<u16>((taint[0] | taint[1] | taint[2] | taint[3]) & counters);
    if (left != 0) {
        const bool whole = taint[0] == left && taint[1] == left && taint[2] == left && taint[3] == left &&
                           (left & (left - 1)) == 0;
        if (whole) {
            for (u32 r = 0; r < 8; ++r) {
                if (left == bit(r)) out.flag_counter = static_cast<s8>(r);
            }
        } else {
            counters = static_cast<u16>(counters & ~left);
        }
    }
    out.mask = static_cast<u8>(counters);
    for (u32 r = 0; r < 8; ++r) out.step[r] = (counters & bit(r)) != 0 ? step[r] : s16{0};
    return out;
}

u32 idle_counter_flags(u32 value, s32 step) {
    const u32 imm = static_cast<u32>(step < 0 ? -step : step);
    u32 c = 0, v = 0;
    if (step >= 0) {
        const u32 a = value - imm;
        c = value < a ? 1u : 0u;
        v = (~(a ^ imm) & (a ^ value)) >> 31;
    } else {
        const u32 a = value + imm;
        c = a >= imm ? 1u : 0u;
        v = ((a ^ imm) & (a ^ value)) >> 31;
    }
    return (value & 0x8000'0000u) | (value == 0 ? 0x4000'0000u : 0u) | (c << 29) | (v << 28);
}

IdleCounters scan_idle_counters(const gba::GbaBus& bus, u32 site) {
    // Cartridge code only, and only where the image maps it for good.
    const u32 top = site >> 24;
    if (top < 0x08 || top > 0x0D || bus.rom_data == nullptr || bus.rom_mapper.active || (site & 1u) != 0) return {};
    const u64 offset = site & 0x1FF'FFFFu;
    if (offset >= bus.rom_size) return {};
    const u32 halfwords = static_cast<u32>(std::min<u64>(kMaxBodyHalfwords, (bus.rom_size - offset) / 2));
    u16 body[kMaxBodyHalfwords];
    for (u32 i = 0; i < halfwords; ++i)
        body[i] = static_cast<u16>(bus.rom_data[offset + 2 * i] | (bus.rom_data[offset + 2 * i + 1] << 8));
    return scan_idle_counters(body, halfwords, site);
}

}  // namespace vantle
