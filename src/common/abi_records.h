/* The records whose layout is fixed because code built apart from the program reads them
   directly: the guest register file and the wait-state table. The runtime, the console model,
   generated code and self-heal overlays all take them from here. Plain C that compiles as C
   and C++ and includes nothing of the program: the build ships it beside the overlay header. */
#ifndef VANTLE_COMMON_ABI_RECORDS_H
#define VANTLE_COMMON_ABI_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* The guest register file. R[15] is the address of the instruction being executed. */
typedef struct ArmCpuState {
    uint32_t R[16];
    uint32_t cpsr;
    uint32_t bank_sp[6];    /* R13 of each bank while that bank is not current */
    uint32_t bank_lr[6];    /* R14 of each bank while that bank is not current */
    uint32_t bank_spsr[6];  /* SPSR of each bank; entry 0 serves modes without one */
    uint32_t usr_r8_r12[5]; /* R8-R12 of the non-FIQ modes while FIQ is current */
    uint32_t fiq_r8_r12[5]; /* R8-R12 of FIQ while another mode is current */
} ArmCpuState;

/* The wait-state table that the console bus fills and generated code reads: wait cycles beyond
   the first, indexed by the address's top byte. Each row answers to its upper-case name and to
   the lower-case one generated source uses. */
typedef struct RuntimeWaitTable {
    union { uint8_t N16[16]; uint8_t n16[16]; };
    union { uint8_t S16[16]; uint8_t s16[16]; };
    union { uint8_t N32[16]; uint8_t n32[16]; };
    union { uint8_t S32[16]; uint8_t s32[16]; };
    uint32_t prefetch_on;   /* WAITCNT bit 14: game-pak prefetch */
    uint32_t prefetch_head; /* the halfword the prefetch buffer fetches next; 0: nothing known */
    uint8_t prefetch_buffered; /* halfwords held below prefetch_head (0-8) */
    uint8_t prefetch_fill;     /* cycles already spent fetching the halfword at prefetch_head */
    uint16_t prefetch_reserved;
} RuntimeWaitTable;

/* The layout is the interface: a mismatch must stop every build that reads the records, in C
   (tcc's too) and in C++. */
#define VANTLE_ABI_CHECK(name, condition) typedef char vantle_abi_check_##name[(condition) ? 1 : -1]
VANTLE_ABI_CHECK(cpu_size, sizeof(ArmCpuState) == 180);
VANTLE_ABI_CHECK(cpu_fiq_bank, offsetof(ArmCpuState, fiq_r8_r12) == 160);
VANTLE_ABI_CHECK(waits_size, sizeof(RuntimeWaitTable) == 76);
VANTLE_ABI_CHECK(waits_head, offsetof(RuntimeWaitTable, prefetch_head) == 68);
VANTLE_ABI_CHECK(waits_fill, offsetof(RuntimeWaitTable, prefetch_fill) == 73);
#undef VANTLE_ABI_CHECK

#endif /* VANTLE_COMMON_ABI_RECORDS_H */
