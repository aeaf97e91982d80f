/* The wait-state table of a console bus and of the runtime's global copy, which generated code
   reads inline: shared by the console model and the runtime, so it sits below both. Plain C. */
#ifndef VANTLE_COMMON_WAIT_TABLE_H
#define VANTLE_COMMON_WAIT_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wait cycles beyond the first, indexed by the address's top byte. Each row answers to its
   upper-case name and to the lower-case one generated source uses. */
typedef struct RuntimeWaitTable {
    union { uint8_t N16[16]; uint8_t n16[16]; };
    union { uint8_t S16[16]; uint8_t s16[16]; };
    union { uint8_t N32[16]; uint8_t n32[16]; };
    union { uint8_t S32[16]; uint8_t s32[16]; };
    uint32_t prefetch_on;   /* WAITCNT bit 14: game-pak prefetch */
    uint32_t prefetch_head; /* guest address up to which the prefetch buffer has fetched */
} RuntimeWaitTable;

/* Cycles of one data access of `width` bytes: the first plus the table's waits. The 8-bit
   save-memory bus is never sequential; above the address space an access costs one cycle. */
static inline uint32_t wait_table_access_cycles(const RuntimeWaitTable* table, uint32_t address, uint32_t width,
                                                int sequential) {
    uint32_t i;
    if (address > 0x0FFFFFFFu) return 1u;
    i = address >> 24;
    if (i >= 0xEu) return table->N16[i] + 1u;
    if (width == 4u) return (uint32_t)(sequential ? table->S32[i] : table->N32[i]) + 1u;
    return (uint32_t)(sequential ? table->S16[i] : table->N16[i]) + 1u;
}

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_COMMON_WAIT_TABLE_H */
