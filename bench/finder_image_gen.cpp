// The finder benchmark's image generator. Functions are planned first (mode, body, call slots,
// pool, switch), then every function but the entry is given a caller among the functions
// shortly before it, so the call graph is connected from the entry and every THUMB BL stays in
// range. Cross-mode calls go through a veneer behind the caller. Everything comes from one
// seeded generator, so the same seed gives the same bytes.
#include "finder_image_gen.h"

#include <algorithm>

namespace finder_bench {

namespace {

constexpr u32 kCallerWindow = 1500;  // functions; keeps THUMB BL distances far below 4 MiB
constexpr u32 kVeneerBytes = 12;

struct Rng {
    u64 state;
    u64 next() {
        u64 z = (state += 0x9E37'79B9'7F4A'7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return static_cast<u32>(next() % n); }
    u32 range(u32 lo, u32 hi) { return lo + below(hi - lo + 1); }
    bool chance(u32 percent) { return below(100) < percent; }
};

enum class Kind : u8 { fixed, call, literal, cond_branch, jump };

struct Item {
    Kind kind = Kind::fixed;
    u8 reg = 0;
    u8 cond = 0;
    u32 value = 0;  // fixed: the encoding; call: slot; literal: pool index; branches: item index
};

enum class PoolKind : u8 { code_pointer, ram_pointer, table_pointer, case_target };

struct PoolWord {
    PoolKind kind = PoolKind::ram_pointer;
    u32 value = 0;  // ram: the address; table pointer: first table word; case: item index
};

struct Plan {
    u32 addr = 0;
    bool thumb = false;
    std::vector<Item> items;
    std::vector<PoolWord> pool;
    std::vector<u32> callees;  // one per call slot
    u32 free_slots = 0;
    u32 body_bytes = 0;        // prologue, items, epilogue
    u32 pool_offset = 0;
    u32 veneer_offset = 0;
    u32 size = 0;
    std::vector<u32> item_offsets;
};

u32 thumb_alu(Rng& r) {
    const u32 rd = r.below(8), rn = r.below(8), rm = r.below(8);
    switch (r.below(7)) {
    case 0: return 0x2000 | rd << 8 | r.below(256);             // movs rd, #imm
    case 1: return 0x1C00 | r.below(8) << 6 | rn << 3 | rd;     // adds rd, rn, #imm3
    case 2: return 0x1A00 | rm << 6 | rn << 3 | rd;             // subs rd, rn, rm
    case 3: return 0x2800 | rd << 8 | r.below(256);             // cmp rd, #imm
    case 4: return 0x6800 | r.below(32) << 6 | rn << 3 | rd;    // ldr rd, [rn, #imm]
    case 5: return 0x9000 | rd << 8 | r.below(64);              // str rd, [sp, #imm]
    default: return r.range(1, 31) << 6 | rm << 3 | rd;         // lsls rd, rm, #imm
    }
}

u32 arm_alu(Rng& r) {
    const u32 rd = r.below(8), rn = r.below(8), rm = r.below(8);
    switch (r.below(7)) {
    case 0: return 0xE3A0'0000 | rd << 12 | r.below(256);
    case 1: return 0xE280'0000 | rn << 16 | rd << 12 | r.below(256);
    case 2: return 0xE040'0000 | rn << 16 | rd << 12 | rm;
    case 3: return 0xE350'0000 | rn << 16 | r.below(256);
    case 4: return 0xE590'0000 | rn << 16 | rd << 12 | 4 * r.below(64);
    case 5: return 0xE58D'0000 | rd << 12 | 4 * r.below(64);
    default: return 0xE180'0000 | rn << 16 | rd << 12 | r.range(1, 31) << 7 | rm;
    }
}

Item fixed(u32 word) { return Item{Kind::fixed, 0, 0, word}; }

// A switch on r0 with `cases` + 1 cases whose table lives in the pool: gcc's THUMB shape, and
// an ARM form that scales the index with an ADD.
void add_switch(Plan& p, Rng& r, std::vector<Item>& out) {
    const u32 max_index = r.range(2, 7);
    const size_t first = out.size();
    const u32 table_literal = static_cast<u32>(p.pool.size());
    p.pool.push_back(PoolWord{PoolKind::table_pointer, table_literal + 1});
    out.push_back(fixed(p.thumb ? 0x2800 | max_index : 0xE350'0000 | max_index));  // cmp r0, #max
    out.push_back(Item{Kind::cond_branch, 0, 8, 0});                                 // bhi default
    if (p.thumb) {
        out.push_back(Item{Kind::literal, 3, 0, table_literal});  // ldr r3, =table
        out.push_back(fixed(0x0080));                             // lsls r0, r0, #2
        out.push_back(fixed(0x581B));                             // ldr r3, [r3, r0]
        out.push_back(fixed(0x469F));                             // mov pc, r3
    } else {
        out.push_back(Item{Kind::literal, 1, 0, table_literal});  // ldr r1, =table
        out.push_back(fixed(0xE081'1100));                        // add r1, r1, r0, lsl #2
        out.push_back(fixed(0xE591'2000));                        // ldr r2, [r1]
        out.push_back(fixed(0xE12F'FF12));                        // bx r2
    }
    std::vector<size_t> jumps;
    for (u32 i = 0; i <= max_index; ++i) {
        p.pool.push_back(PoolWord{PoolKind::case_target, static_cast<u32>(out.size())});
        out.push_back(fixed(p.thumb ? 0x2300 | i : 0xE3A0'3000 | i));  // mov r3, #i
        jumps.push_back(out.size());
        out.push_back(Item{Kind::jump, 0, 14, 0});
    }
    const u32 after = static_cast<u32>(out.size());
    out[first + 1].value = after;
    for (size_t j : jumps) out[j].value = after;
    out.push_back(fixed(p.thumb ? thumb_alu(r) : arm_alu(r)));
}

Plan plan_function(Rng& r, bool thumb, bool entry) {
    Plan p;
    p.thumb = thumb;
    const u32 body = r.range(20, 400);
    const u32 slots = r.range(2, 5);
    p.callees.assign(slots, 0);
    p.free_slots = slots;
    const u32 literals = r.range(1, 6);
    for (u32 i = 0; i < literals; ++i) {
        PoolWord w;
        if (r.chance(50)) {
            w.kind = PoolKind::code_pointer;
        } else {
            w.value = r.chance(50) ? 0x0200'0000 + 4 * r.below(0x10000) : 0x0300'0000 + 4 * r.below(0x2000);
        }
        p.pool.push_back(w);
    }
    // Mark positions, then fill in order: calls, literal loads, branches, an optional switch.
    std::vector<u8> mark(body, 0);
    for (u32 s = 0; s < slots; ++s) mark[r.below(body)] = 1;
    for (u32 i = 0; i < literals; ++i) mark[r.below(body)] = 2;
    for (u32 i = 0; i < body / 12; ++i) mark[r.below(body)] = 3;
    const bool with_switch = !entry && body >= 40 && r.chance(25);
    const u32 switch_at = with_switch ? r.below(body) : body;

    p.items.push_back(fixed(thumb ? 0xB5F0 : 0xE92D'40F0));  // push {r4-r7, lr}
    u32 next_slot = 0, next_literal = 0;
    for (u32 i = 0; i < body; ++i) {
        if (i == switch_at) add_switch(p, r, p.items);
        if (mark[i] == 1 && next_slot < slots) {
            p.items.push_back(Item{Kind::call, 0, 0, next_slot++});
        } else if (mark[i] == 2 && next_literal < literals) {
            p.items.push_back(Item{Kind::literal, static_cast<u8>(r.below(8)), 0, next_literal++});
        } else if (mark[i] == 3) {
            p.items.push_back(Item{Kind::cond_branch, 0, static_cast<u8>(r.below(14)), 0});
        } else {
            p.items.push_back(fixed(thumb ? thumb_alu(r) : arm_alu(r)));
        }
    }
    while (next_slot < slots) p.items.push_back(Item{Kind::call, 0, 0, next_slot++});
    p.items.push_back(fixed(thumb ? 0xBDF0 : 0xE8BD'80F0));  // pop {r4-r7, pc}

    // Branch targets both ways, within THUMB's 256-byte reach; the switch's own are set.
    const s64 reach = thumb ? 50 : 400;
    const s64 count = static_cast<s64>(p.items.size());
    for (s64 i = 0; i < count; ++i) {
        Item& it = p.items[static_cast<size_t>(i)];
        if (it.kind != Kind::cond_branch || it.cond == 8) continue;
        const s64 lo = std::max<s64>(1, i - reach), hi = std::min<s64>(count - 1, i + reach);
        it.value = static_cast<u32>(lo + r.below(static_cast<u32>(hi - lo + 1)));
    }

    u32 offset = 0;
    for (const Item& it : p.items) {
        p.item_offsets.push_back(offset);
        offset += thumb ? (it.kind == Kind::call ? 4 : 2) : 4;
    }
    p.body_bytes = offset;
    p.pool_offset = (offset + 3) & ~3u;
    p.veneer_offset = p.pool_offset + 4 * static_cast<u32>(p.pool.size());
    p.size = p.veneer_offset + kVeneerBytes * slots;
    return p;
}

struct Writer {
    std::vector<u8>& bytes;
    u32 base;
    void half(u32 addr, u32 v) {
        bytes[addr - base] = static_cast<u8>(v);
        bytes[addr - base + 1] = static_cast<u8>(v >> 8);
    }
    void word(u32 addr, u32 v) {
        half(addr, v & 0xFFFF);
        half(addr + 2, v >> 16);
    }
    void thumb_bl(u32 at, u32 target) {
        const u32 delta = target - (at + 4);
        half(at, 0xF000 | ((delta >> 12) & 0x7FF));
        half(at + 2, 0xF800 | ((delta >> 1) & 0x7FF));
    }
};

void emit_function(const Plan& p, const std::vector<Plan>& plans, Rng& r, Writer& w) {
    auto item_addr = [&](u32 index) { return p.addr + p.item_offsets[index]; };
    for (size_t i = 0; i < p.items.size(); ++i) {
        const Item& it = p.items[i];
        const u32 at = item_addr(static_cast<u32>(i));
        switch (it.kind) {
        case Kind::fixed:
            p.thumb ? w.half(at, it.value) : w.word(at, it.value);
            break;
        case Kind::call: {
            const Plan& callee = plans[p.callees[it.value]];
            const u32 target = callee.thumb == p.thumb ? callee.addr : p.addr + p.veneer_offset + kVeneerBytes * it.value;
            if (p.thumb) {
                w.thumb_bl(at, target);
            } else {
                w.word(at, 0xEB00'0000 | (((target - (at + 8)) >> 2) & 0xFF'FFFF));
            }
            break;
        }
        case Kind::literal: {
            const u32 literal = p.addr + p.pool_offset + 4 * it.value;
            if (p.thumb) {
                w.half(at, 0x4800 | u32{it.reg} << 8 | (literal - ((at + 4) & ~3u)) / 4);
            } else {
                w.word(at, 0xE59F'0000 | u32{it.reg} << 12 | (literal - (at + 8)));
            }
            break;
        }
        case Kind::cond_branch: case Kind::jump: {
            const u32 target = item_addr(it.value);
            if (p.thumb) {
                const u32 field = (target - (at + 4)) >> 1;
                w.half(at, it.kind == Kind::jump ? 0xE000 | (field & 0x7FF) : 0xD000 | u32{it.cond} << 8 | (field & 0xFF));
            } else {
                w.word(at, u32{it.cond} << 28 | 0x0A00'0000 | (((target - (at + 8)) >> 2) & 0xFF'FFFF));
            }
            break;
        }
        }
    }
    for (size_t i = 0; i < p.pool.size(); ++i) {
        const PoolWord& pw = p.pool[i];
        u32 value = pw.value;
        if (pw.kind == PoolKind::code_pointer) {
            const Plan& target = plans[r.below(static_cast<u32>(plans.size()))];
            value = target.addr | (target.thumb ? 1u : 0u);
        } else if (pw.kind == PoolKind::table_pointer) {
            value = p.addr + p.pool_offset + 4 * pw.value;
        } else if (pw.kind == PoolKind::case_target) {
            value = item_addr(pw.value);
        }
        w.word(p.addr + p.pool_offset + 4 * static_cast<u32>(i), value);
    }
    for (size_t s = 0; s < p.callees.size(); ++s) {
        const Plan& callee = plans[p.callees[s]];
        if (callee.thumb == p.thumb) continue;
        const u32 v = p.addr + p.veneer_offset + kVeneerBytes * static_cast<u32>(s);
        if (p.thumb) {
            w.half(v, 0x4778);  // bx pc
            w.half(v + 2, 0x46C0);
            w.word(v + 4, 0xEA00'0000 | (((callee.addr - (v + 12)) >> 2) & 0xFF'FFFF));
        } else {
            w.word(v, 0xE59F'C000);  // ldr r12, [pc]
            w.word(v + 4, 0xE12F'FF1C);  // bx r12
            w.word(v + 8, callee.addr | 1);
        }
    }
}

}  // namespace

GeneratedImage generate_finder_image(u32 size_bytes, u64 seed) {
    GeneratedImage image;
    image.bytes.assign(size_bytes, 0);
    Rng r{seed};
    std::vector<Plan> plans;
    u32 cursor = 0;
    u64 code_bytes = 0;
    for (;;) {
        Plan p = plan_function(r, !plans.empty() && r.chance(50), plans.empty());
        if (cursor + p.size + 4 > size_bytes) break;
        p.addr = image.base + cursor;
        cursor += p.size;
        code_bytes += p.size;
        image.instructions += p.items.size();
        plans.push_back(std::move(p));
        // Data between functions, until it makes up about a quarter of the image.
        if (image.data_bytes * 3 < code_bytes) {
            const u32 block = std::min(4 * r.range(16, 256), size_bytes - cursor);
            for (u32 i = 0; i + 4 <= block; i += 4) {
                const u32 v = static_cast<u32>(r.next());
                std::copy_n(reinterpret_cast<const u8*>(&v), 4, image.bytes.begin() + cursor + i);
            }
            cursor += block;
            image.data_bytes += block;
        }
    }
    // Callers: every function but the entry is called from a free slot shortly before it; the
    // remaining slots call neighbours.
    const u32 n = static_cast<u32>(plans.size());
    for (u32 k = 1; k < n; ++k) {
        const u32 lo = k > kCallerWindow ? k - kCallerWindow : 0;
        u32 parent = lo + r.below(k - lo);
        for (u32 tries = 0; plans[parent].free_slots == 0 && tries < k - lo; ++tries) parent = parent == lo ? k - 1 : parent - 1;
        Plan& caller = plans[parent];
        if (caller.free_slots == 0) continue;  // no free slot nearby: reached through pointers only
        caller.callees[caller.callees.size() - caller.free_slots] = k;
        --caller.free_slots;
    }
    for (u32 k = 0; k < n; ++k) {
        Plan& p = plans[k];
        for (; p.free_slots > 0; --p.free_slots) {
            const u32 lo = k > kCallerWindow ? k - kCallerWindow : 0;
            const u32 hi = std::min(n - 1, k + kCallerWindow);
            p.callees[p.callees.size() - p.free_slots] = lo + r.below(hi - lo + 1);
        }
    }
    Writer w{image.bytes, image.base};
    for (const Plan& p : plans) {
        emit_function(p, plans, r, w);
        image.functions.push_back(GeneratedFunction{p.addr, p.thumb});
    }
    return image;
}

}  // namespace finder_bench
