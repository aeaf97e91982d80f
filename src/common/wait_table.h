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

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_COMMON_WAIT_TABLE_H */
