/* The records whose layout is fixed because code built apart from the program reads them
   directly: the guest register file, the wait-state table, the idle-loop records and the
   table of runtime addresses every self-heal overlay receives. The runtime, the console model,
   generated code and self-heal overlays all take them from here. Plain C that compiles as C
   and C++ and includes nothing of the program: the build ships it beside the overlay header. */
#ifndef VANTLE_COMMON_ABI_RECORDS_H
#define VANTLE_COMMON_ABI_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Program status bits. */
#define ARM_PSR_N 0x80000000u
#define ARM_PSR_Z 0x40000000u
#define ARM_PSR_C 0x20000000u
#define ARM_PSR_V 0x10000000u
#define ARM_PSR_I 0x00000080u
#define ARM_PSR_F 0x00000040u
#define ARM_PSR_T 0x00000020u
#define ARM_PSR_MODE 0x0000001Fu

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

/* A back-edge's record: the registers, status and time of its last visit and its arming. */
typedef struct RuntimeIdleRecord {
    uint32_t registers[15];
    uint32_t cpsr;
    uint32_t prefetch_head;
    uint64_t cycles;
    uint64_t epoch;
    uint64_t period;
    uint32_t repeats;
    uint8_t  armed;
    uint8_t  valid;
    /* the register found changed at the last mismatch: compared first */
    uint8_t  changed_register;
    /* kept by the runtime alone: the loop's counters (found once), and the tick's discount
       carry and shift with the clock they were taken at */
    uint8_t  counters_scanned;
    uint8_t  counter_mask;
    uint8_t  counter_flags;  /* 1 + the counter whose step leaves the flags, or 0 */
    int16_t  counter_step[8];
    /* a loop polling VCOUNT into one register that only a compare with an immediate reads:
       1 + that register (0: none), the immediate, and the back-edge's condition */
    uint8_t  poll_register;
    uint8_t  poll_compare;
    uint32_t discount_carry;
    uint32_t discount_shift;
    uint32_t poll_condition;
    uint64_t discount_cycles;
} RuntimeIdleRecord;

/* The records the runtime found lately, one slot per back-edge address ((site >> 1) & 15), an
   empty slot's entry null: a loop region takes its back-edge's record from here without
   runtime_idle_watch. */
typedef struct RuntimeIdleRecent {
    uint32_t site;
    RuntimeIdleRecord* entry;
} RuntimeIdleRecent;
#define RUNTIME_IDLE_RECENT_SLOTS 16u
static inline uint32_t runtime_idle_recent_slot(uint32_t site) {
    return (site >> 1) & (RUNTIME_IDLE_RECENT_SLOTS - 1u);
}

/* The overlay interface's version: what the table's first slot holds and what an overlay's
   "overlay_abi" returns. */
#define VANTLE_OVERLAY_ABI_VERSION 8u

/* The runtime table a self-heal overlay receives from its "overlay_init": slots of 8 bytes,
   slot 0 the version (high half zero), every other the address of a runtime word or one of
   the runtime's functions. An address slot points at the runtime's own word, so an overlay
   reads and writes what static code does. Slots are only ever added at the end. */
typedef struct GbaOverlayCallbacks {
    uint32_t version;
    uint32_t version_high;
    ArmCpuState* cpu;
    int* insn_trace;
    uint64_t* cycles;
    uint32_t* break_pc;
    uint32_t (*read_u32)(uint32_t address);
    uint32_t (*read_u16)(uint32_t address);
    uint32_t (*read_u8)(uint32_t address);
    void (*write_u32)(uint32_t address, uint32_t value);
    void (*write_u16)(uint32_t address, uint32_t value);
    void (*write_u8)(uint32_t address, uint32_t value);
    int (*cond_passes)(uint32_t cond);
    uint32_t (*shift_lsl)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_lsr)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_asr)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_ror)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*set_nz)(uint32_t result);
    uint32_t (*set_nzc_logic)(uint32_t result, uint32_t carry);
    uint32_t (*set_nzcv_add)(uint32_t a, uint32_t b, uint32_t result);
    uint32_t (*set_nzcv_adc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    uint32_t (*set_nzcv_sub)(uint32_t a, uint32_t b, uint32_t result);
    uint32_t (*set_nzcv_sbc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    void (*dispatch)(uint32_t target);
    void (*dispatch_with_exchange)(uint32_t target);
    void (*call_push_return)(uint32_t return_pc);
    int (*call_should_return)(uint32_t target);
    void (*call_cancel_return)(uint32_t return_pc);
    void (*tick)(uint32_t cycles);
    int (*should_yield)(void); /* the runtime's yield test as 0 or 1 */
    uint32_t (*mem_cycles)(uint32_t address, uint32_t width, int sequential);
    uint32_t (*mul_cycles)(uint32_t operand, int is_signed, uint32_t extra);
    void (*swi)(uint32_t comment);
    void (*irq)(uint32_t return_address);
    uint32_t (*mrs_cpsr)(void);
    uint32_t (*mrs_spsr)(void);
    void (*msr_cpsr)(uint32_t value, uint32_t fields);
    void (*msr_spsr)(uint32_t value, uint32_t fields);
    uint32_t (*read_user_reg)(uint32_t reg);
    void (*write_user_reg)(uint32_t reg, uint32_t value);
    void (*exception_return)(uint32_t target);
    void (*restore_cpsr_from_spsr)(void);
    void (*insn_fp)(void);
    void (*trace_event)(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
    void (*unimplemented_op)(const char* what, uint32_t pc);
    void (**fn_entry_hook)(uint32_t pc);
    void (*idle_backedge)(uint32_t site);
    int (*mod_function_entry)(uint32_t pc, int thumb, ArmCpuState* cpu);
    int* trace_enabled;
    RuntimeWaitTable* waits;
    uint32_t (*exception_return_refill)(uint32_t target);
    int32_t (*prefetch_stall_delta)(uint32_t stall, uint32_t pc, int thumb);
    uint32_t* resume_pc;
    uint32_t* native_ram_base; /* the starting thread's instance; overlays do not read it */
    /* The words the inline common paths of generated code read: the yield test, */
    uint32_t* yield_attention;
    int (**force_interp_hook)(uint32_t pc, bool thumb);
    /* the tick, */
    int64_t* event_budget;
    int64_t* tick_floor;
    uint32_t* service_count;
    /* a data access's cost (and a native region's work-RAM accesses), */
    uint8_t** ram_code_ram; /* the runtime's two work-RAM arrays, EWRAM then IWRAM */
    /* the idle back-edge, */
    RuntimeIdleRecord** idle_record;
    uint32_t* idle_site;
    int* shadow_tick;
    const uint64_t** idle_epoch_slot;
    /* native regions, */
    int64_t* region_floor;
    void* const** write_observer_slot;
    uint32_t* idle_acts;
    const RuntimeIdleRecent** idle_recent;
    int* native_region_context;
    int* force_interp;
    /* the THUMB immediate override of generated code, */
    int (**thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);
    /* and the runtime's functions a native region calls. */
    void (*native_region_settle_bus)(uint32_t disturbances, uint32_t bus_pc, uint32_t bus_pc_valid);
    RuntimeIdleRecord* (*idle_watch)(uint32_t site);
} GbaOverlayCallbacks;

/* The layout is the interface: a mismatch must stop every build that reads the records, in C
   (tcc's too) and in C++. */
#define VANTLE_ABI_CHECK(name, condition) typedef char vantle_abi_check_##name[(condition) ? 1 : -1]
VANTLE_ABI_CHECK(cpu_size, sizeof(ArmCpuState) == 180);
VANTLE_ABI_CHECK(cpu_fiq_bank, offsetof(ArmCpuState, fiq_r8_r12) == 160);
VANTLE_ABI_CHECK(waits_size, sizeof(RuntimeWaitTable) == 76);
VANTLE_ABI_CHECK(waits_head, offsetof(RuntimeWaitTable, prefetch_head) == 68);
VANTLE_ABI_CHECK(waits_fill, offsetof(RuntimeWaitTable, prefetch_fill) == 73);
VANTLE_ABI_CHECK(idle_record_size, sizeof(RuntimeIdleRecord) == 144);
VANTLE_ABI_CHECK(idle_record_cycles, offsetof(RuntimeIdleRecord, cycles) == 72);
VANTLE_ABI_CHECK(idle_record_changed, offsetof(RuntimeIdleRecord, changed_register) == 102);
VANTLE_ABI_CHECK(idle_recent_size, sizeof(RuntimeIdleRecent) == 16);

/* Every slot at 8 times its number. */
#define VANTLE_ABI_SLOT(field, slot) VANTLE_ABI_CHECK(slot_##field, offsetof(GbaOverlayCallbacks, field) == 8u * (slot))
VANTLE_ABI_CHECK(slot_count, sizeof(GbaOverlayCallbacks) == 8u * 72u);
VANTLE_ABI_SLOT(version, 0);
VANTLE_ABI_CHECK(version_high, offsetof(GbaOverlayCallbacks, version_high) == 4u);
VANTLE_ABI_SLOT(cpu, 1);
VANTLE_ABI_SLOT(insn_trace, 2);
VANTLE_ABI_SLOT(cycles, 3);
VANTLE_ABI_SLOT(break_pc, 4);
VANTLE_ABI_SLOT(read_u32, 5);
VANTLE_ABI_SLOT(read_u16, 6);
VANTLE_ABI_SLOT(read_u8, 7);
VANTLE_ABI_SLOT(write_u32, 8);
VANTLE_ABI_SLOT(write_u16, 9);
VANTLE_ABI_SLOT(write_u8, 10);
VANTLE_ABI_SLOT(cond_passes, 11);
VANTLE_ABI_SLOT(shift_lsl, 12);
VANTLE_ABI_SLOT(shift_lsr, 13);
VANTLE_ABI_SLOT(shift_asr, 14);
VANTLE_ABI_SLOT(shift_ror, 15);
VANTLE_ABI_SLOT(set_nz, 16);
VANTLE_ABI_SLOT(set_nzc_logic, 17);
VANTLE_ABI_SLOT(set_nzcv_add, 18);
VANTLE_ABI_SLOT(set_nzcv_adc, 19);
VANTLE_ABI_SLOT(set_nzcv_sub, 20);
VANTLE_ABI_SLOT(set_nzcv_sbc, 21);
VANTLE_ABI_SLOT(dispatch, 22);
VANTLE_ABI_SLOT(dispatch_with_exchange, 23);
VANTLE_ABI_SLOT(call_push_return, 24);
VANTLE_ABI_SLOT(call_should_return, 25);
VANTLE_ABI_SLOT(call_cancel_return, 26);
VANTLE_ABI_SLOT(tick, 27);
VANTLE_ABI_SLOT(should_yield, 28);
VANTLE_ABI_SLOT(mem_cycles, 29);
VANTLE_ABI_SLOT(mul_cycles, 30);
VANTLE_ABI_SLOT(swi, 31);
VANTLE_ABI_SLOT(irq, 32);
VANTLE_ABI_SLOT(mrs_cpsr, 33);
VANTLE_ABI_SLOT(mrs_spsr, 34);
VANTLE_ABI_SLOT(msr_cpsr, 35);
VANTLE_ABI_SLOT(msr_spsr, 36);
VANTLE_ABI_SLOT(read_user_reg, 37);
VANTLE_ABI_SLOT(write_user_reg, 38);
VANTLE_ABI_SLOT(exception_return, 39);
VANTLE_ABI_SLOT(restore_cpsr_from_spsr, 40);
VANTLE_ABI_SLOT(insn_fp, 41);
VANTLE_ABI_SLOT(trace_event, 42);
VANTLE_ABI_SLOT(unimplemented_op, 43);
VANTLE_ABI_SLOT(fn_entry_hook, 44);
VANTLE_ABI_SLOT(idle_backedge, 45);
VANTLE_ABI_SLOT(mod_function_entry, 46);
VANTLE_ABI_SLOT(trace_enabled, 47);
VANTLE_ABI_SLOT(waits, 48);
VANTLE_ABI_SLOT(exception_return_refill, 49);
VANTLE_ABI_SLOT(prefetch_stall_delta, 50);
VANTLE_ABI_SLOT(resume_pc, 51);
VANTLE_ABI_SLOT(native_ram_base, 52);
VANTLE_ABI_SLOT(yield_attention, 53);
VANTLE_ABI_SLOT(force_interp_hook, 54);
VANTLE_ABI_SLOT(event_budget, 55);
VANTLE_ABI_SLOT(tick_floor, 56);
VANTLE_ABI_SLOT(service_count, 57);
VANTLE_ABI_SLOT(ram_code_ram, 58);
VANTLE_ABI_SLOT(idle_record, 59);
VANTLE_ABI_SLOT(idle_site, 60);
VANTLE_ABI_SLOT(shadow_tick, 61);
VANTLE_ABI_SLOT(idle_epoch_slot, 62);
VANTLE_ABI_SLOT(region_floor, 63);
VANTLE_ABI_SLOT(write_observer_slot, 64);
VANTLE_ABI_SLOT(idle_acts, 65);
VANTLE_ABI_SLOT(idle_recent, 66);
VANTLE_ABI_SLOT(native_region_context, 67);
VANTLE_ABI_SLOT(force_interp, 68);
VANTLE_ABI_SLOT(thumb_alu_imm_override, 69);
VANTLE_ABI_SLOT(native_region_settle_bus, 70);
VANTLE_ABI_SLOT(idle_watch, 71);
#undef VANTLE_ABI_SLOT
#undef VANTLE_ABI_CHECK

#endif /* VANTLE_COMMON_ABI_RECORDS_H */
