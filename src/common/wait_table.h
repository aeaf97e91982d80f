/* The arithmetic of a console bus's wait-state table (the record is in common/abi_records.h):
   access costs and the cartridge prefetch buffer, computed alike by the console model, the
   runtime and generated code inline, so it sits below all of them. Plain C. */
#ifndef VANTLE_COMMON_WAIT_TABLE_H
#define VANTLE_COMMON_WAIT_TABLE_H

#include <stdint.h>

#include "common/abi_records.h"

#ifdef __cplusplus
/* The arithmetic stays C (self-heal overlays compile it with tcc), so its casts are C's. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
extern "C" {
#endif

/* Inlined however large the caller: generated functions run to tens of thousands of lines,
   and a call would take the address of a native region's own copy of the table. */
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__TINYC__)
#define WAIT_TABLE_INLINE __attribute__((always_inline)) static inline
#else
#define WAIT_TABLE_INLINE static inline
#endif

/* Cycles of one data access of `width` bytes: the first plus the table's waits. The 8-bit
   save-memory bus is never sequential; above the address space an access costs one cycle. */
WAIT_TABLE_INLINE uint32_t wait_table_access_cycles(const RuntimeWaitTable* table, uint32_t address, uint32_t width,
                                                int sequential) {
    uint32_t i;
    if (address > 0x0FFFFFFFu) return 1u;
    i = address >> 24;
    if (i >= 0xEu) return table->N16[i] + 1u;
    if (width == 4u) return (uint32_t)(sequential ? table->S32[i] : table->N32[i]) + 1u;
    return (uint32_t)(sequential ? table->S16[i] : table->N16[i]) + 1u;
}

/* ---- the cartridge prefetch buffer ----
   While WAITCNT bit 14 is set and code runs from the cartridge, the buffer fetches the
   halfwords after the CPU's next opcode, one every S16 + 1 cycles, whenever the CPU leaves the
   cartridge bus alone: during internal cycles and accesses elsewhere. It holds eight. An
   opcode fetch it holds costs one cycle; one it is fetching waits for the rest of that fetch.
   A data access to the cartridge or a jump takes the bus: the fetch in progress completes
   first, then the buffer empties.

   Callers charge every instruction as if there were no buffer (a sequential or, after a data
   access, a non-sequential fetch) and ask for a correction only at instructions with data or
   internal cycles and at jumps. The fetches of the plain instructions between two such calls
   are replayed at the second one, so straight code costs nothing extra. */

/* Set in the pc argument: the cartridge bus is taken (a data access to the cartridge by the
   instruction at pc, or a jump at pc - width) before the opcode fetch at pc + 2 x width.
   Instruction addresses are even, so the bit is free. */
#define WAIT_TABLE_PREFETCH_TAKEN 1u
/* Set in the pc argument of ARM code (whose addresses are word-aligned): the fetch after the
   data is charged sequential, as a swap's is, not non-sequential. */
#define WAIT_TABLE_PREFETCH_PLAIN_AFTER 2u

/* The pc argument for the instruction at pc whose data access is at `address`. */
static inline uint32_t wait_table_prefetch_pc(uint32_t pc, uint32_t address) {
    return pc | ((address - 0x08000000u) < 0x08000000u ? WAIT_TABLE_PREFETCH_TAKEN : 0u);
}

/* The pc argument for a jump by the instruction at pc. */
static inline uint32_t wait_table_prefetch_jump_pc(uint32_t pc, int thumb) {
    return (pc + (thumb ? 2u : 4u)) | WAIT_TABLE_PREFETCH_TAKEN;
}

/* The buffer fetches on for `cycles` cycles, a halfword every `step`. */
static inline void wait_table_prefetch_run(RuntimeWaitTable* t, uint32_t cycles, uint32_t step) {
    uint32_t total, done;
    if (t->prefetch_buffered >= 8u) return;
    total = t->prefetch_fill + cycles;
    done = total / step;
    if (t->prefetch_buffered + done >= 8u) {
        t->prefetch_head += 2u * (8u - t->prefetch_buffered);
        t->prefetch_buffered = 8u;
        t->prefetch_fill = 0u;
        return;
    }
    t->prefetch_head += 2u * done;
    t->prefetch_buffered = (uint8_t)(t->prefetch_buffered + done);
    t->prefetch_fill = (uint8_t)(total % step);
}

/* The CPU takes the next opcode (`halves` halfwords) from the buffer: the cycles it spends. */
static inline uint32_t wait_table_prefetch_take(RuntimeWaitTable* t, uint32_t halves, uint32_t step) {
    uint32_t cost;
    if (t->prefetch_buffered >= halves) {
        t->prefetch_buffered = (uint8_t)(t->prefetch_buffered - halves);
        wait_table_prefetch_run(t, 1u, step);
        return 1u;
    }
    cost = (step - t->prefetch_fill) + (halves - t->prefetch_buffered - 1u) * step;
    t->prefetch_head += 2u * (halves - t->prefetch_buffered);
    t->prefetch_buffered = 0u;
    t->prefetch_fill = 0u;
    return cost;
}

/* Nothing buffered and a fetch just starting at `address`: what a plain fetch costs anyway. */
static inline void wait_table_prefetch_settle(RuntimeWaitTable* t, uint32_t address) {
    t->prefetch_head = address;
    t->prefetch_buffered = 0u;
    t->prefetch_fill = 0u;
}

/* The correction, in cycles (possibly negative), of the instruction at pc (plus
   WAIT_TABLE_PREFETCH_TAKEN when the cartridge bus is taken) that spends `cycles` on data
   accesses and internal cycles elsewhere and then fetches non-sequentially (sequentially with
   WAIT_TABLE_PREFETCH_PLAIN_AFTER); with WAIT_TABLE_PREFETCH_TAKEN `cycles` is not used.
   Also settles the plain instructions since the last call. 0 and no change for code outside
   the cartridge or with the buffer off. */
static inline int32_t wait_table_prefetch_delta(RuntimeWaitTable* t, uint32_t cycles, uint32_t pc, int thumb) {
    const uint32_t region = pc >> 24;
    uint32_t width, halves, step, fetch, next, plain, after;
    int32_t delta = 0;
    if (region < 0x08u || region > 0x0Du || t->prefetch_on == 0) return 0;
    width = thumb ? 2u : 4u;
    halves = width / 2u;
    step = t->S16[region] + 1u;
    if (step < 2u) step = 2u; /* the cartridge's sequential wait is never 0; the replay relies on it */
    fetch = (pc & ~(width - 1u)) + 2u * width;
    plain = (uint32_t)(thumb ? t->S16[region] : t->S32[region]) + 1u;
    after = (!thumb && (pc & WAIT_TABLE_PREFETCH_PLAIN_AFTER) != 0)
                ? plain
                : (uint32_t)(thumb ? t->N16[region] : t->N32[region]) + 1u;
    next = t->prefetch_head - 2u * t->prefetch_buffered;
    /* The plain fetches since the last call, each charged `plain`. Code that arrived here
       some other way (backwards, or in the other state) finds nothing it could use. */
    if (fetch - next >= 0x80000000u || ((fetch - next) & (width - 1u)) != 0) {
        wait_table_prefetch_settle(t, fetch);
    } else {
        for (; next != fetch; next += width) {
            if (t->prefetch_buffered == 0u && t->prefetch_fill == 0u) {
                wait_table_prefetch_settle(t, fetch);
                break;
            }
            delta += (int32_t)wait_table_prefetch_take(t, halves, step) - (int32_t)plain;
        }
    }
    if ((pc & WAIT_TABLE_PREFETCH_TAKEN) != 0) {
        if (t->prefetch_buffered < 8u && t->prefetch_fill != 0u) delta += (int32_t)(step - t->prefetch_fill);
        /* The opcode fetch after it is non-sequential, as charged; the buffer starts behind it. */
        wait_table_prefetch_settle(t, fetch + width);
        return delta;
    }
    wait_table_prefetch_run(t, cycles, step);
    return delta + (int32_t)wait_table_prefetch_take(t, halves, step) - (int32_t)after;
}

#ifdef __cplusplus
}
#pragma GCC diagnostic pop
#endif

#endif /* VANTLE_COMMON_WAIT_TABLE_H */
