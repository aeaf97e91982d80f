/* The C-linkage surface between generated guest code, self-heal overlays and the runtime.
   Plain C so that overlay compilers can include it. Everything here runs on the one guest
   thread; the only other reader is the program-counter sampler, which reads R[15]. */
#ifndef VANTLE_RUNTIME_H
#define VANTLE_RUNTIME_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#define VANTLE_THREAD_LOCAL _Thread_local
#else
#define VANTLE_THREAD_LOCAL thread_local
#endif
/* tcc has no thread-local storage: code it compiles reads the RAM base through its accessor. */
#if defined(__TINYC__)
#define VANTLE_NO_THREAD_LOCAL 1
#endif

#include "common/abi_records.h"
#include "common/wait_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ABI records (layout fixed: generated code and overlays read them directly) ---- */

/* ArmCpuState, the guest register file, and RuntimeWaitTable, the wait-state table that the
   console bus fills and generated code reads, are common/abi_records.h's. */

/* Program modes (the status bits are common/abi_records.h's). */
#define ARM_MODE_USR 0x10u
#define ARM_MODE_FIQ 0x11u
#define ARM_MODE_IRQ 0x12u
#define ARM_MODE_SVC 0x13u
#define ARM_MODE_ABT 0x17u
#define ARM_MODE_UND 0x1Bu
#define ARM_MODE_SYS 0x1Fu

/* ---- Register file and status registers ---- */

extern ArmCpuState g_cpu;
extern uint64_t g_runtime_cycles;         /* guest cycles of the 16,777,216 Hz clock */
extern RuntimeWaitTable g_runtime_waits;  /* the active console's wait table */

/* Flag helpers: write the named flags of g_cpu.cpsr from an operation's inputs and result. */
uint32_t arm_set_nz(uint32_t result);
uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry);
uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);

/* Register-specified shifts; with set_carry nonzero they write C (an amount of 0 never does). */
uint32_t arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_asr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry);

/* Condition code (low 4 bits) against g_cpu.cpsr; 15 is never true. */
int arm_cond_passes(uint32_t cond);

uint32_t runtime_mrs_cpsr(void);
uint32_t runtime_mrs_spsr(void);
/* fields: 1 control byte, 2 bits 15-8, 4 bits 23-16, 8 flags byte. May switch register banks. */
void runtime_msr_cpsr(uint32_t value, uint32_t fields);
void runtime_msr_spsr(uint32_t value, uint32_t fields);
/* User-bank register access of LDM/STM with the S bit. */
uint32_t runtime_read_user_reg(uint32_t reg);
void runtime_write_user_reg(uint32_t reg, uint32_t value);

/* Empty the SWI ledger and the call-return stack and keep (or clear) the bus handle. */
void runtime_init(void* bus_handle);
void runtime_shutdown(void);
uint32_t runtime_current_pc(void);

/* A run of guest instructions that emitted code executes on a private register file and wait
   table, settled into the runtime at its end (private memory of a multiplayer slice, native
   regions). Only C++ reads the record: runtime/native_region_records.h defines it. */
typedef struct RuntimeNativeRegion RuntimeNativeRegion;

/* ---- dispatch ---- */

typedef struct DispatchEntry {
    uint32_t address;        /* guest address, bit 0 clear; tables sorted ascending */
    uint8_t  thumb;          /* 1 = THUMB */
    uint8_t  mid;            /* 1 = instruction inside a generated function (resume entry) */
    uint8_t  reserved[2];
    void   (*fn)(void);      /* generated function */
} DispatchEntry;

typedef struct RuntimeNativeRamTemplate {
    const uint8_t* bytes;    /* expected guest code bytes */
    uint32_t       length;   /* 2..64 bytes */
    uint8_t        thumb;    /* 1 = THUMB */
    void         (*ram_fn)(void); /* native code when found in EWRAM/IWRAM */
    void         (*rom_fn)(void); /* native code when found in the cartridge area; may be null */
    const uint8_t* mask;     /* null = exact compare, else length-byte compare mask */
} RuntimeNativeRamTemplate;

typedef struct RuntimeNativeRamEntry {
    uint64_t key;            /* (first instruction word << 1) | thumb; sorted ascending */
    uint32_t template_index; /* index into the template array */
    uint32_t offset;         /* byte offset of that instruction inside the template */
} RuntimeNativeRamEntry;

typedef struct RuntimeNativeProgram {
    const DispatchEntry*            dispatch;       /* this program's static dispatch table */
    uint32_t                        dispatch_count;
    const RuntimeNativeRamTemplate* templates;
    uint32_t                        template_count;
    const RuntimeNativeRamEntry*    entries;
    uint32_t                        entry_count;
} RuntimeNativeProgram;

extern const DispatchEntry kDispatchTable[];      /* generated: cartridge + known IWRAM code, read directly */
extern const uint32_t      kDispatchTableLen;     /* generated: record count of kDispatchTable */
extern const DispatchEntry kBiosDispatchTable[];  /* generated: recompiled BIOS, 0x0000-0x3FFF */
extern const uint32_t      kBiosDispatchTableLen; /* generated: record count of kBiosDispatchTable */

/* resolve target (set from CPSR.T) and tail-run its native code; may go to the miss path; throws in
   multiplayer on a miss */
void runtime_dispatch(uint32_t target);
/* BX/BLX: CPSR.T = target bit 0, trace 'exchange', then dispatch */
void runtime_dispatch_with_exchange(uint32_t target);
/* runtime_dispatch(g_runtime_tail_arg) */
void runtime_dispatch_tail(void);
/* runtime_dispatch_with_exchange(g_runtime_tail_arg) */
void runtime_dispatch_with_exchange_tail(void);
/* 1 if a RAM template or static table can take over at pc; 0 for viewable RAM code without a
   template */
int  runtime_has_static_entry(uint32_t pc, int thumb);
/* null = built-in; clears the RAM lookup and masked-word caches */
void runtime_select_native_program(const RuntimeNativeProgram* program);
/* 1 (the default) = the linked BIOS table serves 0x0000-0x3FFF; 0 = none does */
void runtime_select_native_bios(int generated);
/* once from the generated static init; reselects the program */
void runtime_register_native_ram_templates(const RuntimeNativeRamTemplate* templates, uint32_t template_count,
                                           const RuntimeNativeRamEntry* entries, uint32_t entry_count);
/* guest LE bytes (2 or 4) == expected; 0 without a code view */
int  runtime_native_ram_instruction_matches(uint32_t address, uint32_t expected, uint32_t length);
/* same, compared under mask */
int  runtime_native_ram_instruction_matches_masked(uint32_t address, uint32_t expected, uint32_t length, uint32_t mask);
/* rotated imm8 of the ARM word at address; fatal (no return) without a code view */
uint32_t runtime_native_arm_immediate(uint32_t address);

/* nonzero: next generated function entered continues at this label, then clears it */
extern uint32_t g_runtime_resume_pc;
#ifndef VANTLE_NO_THREAD_LOCAL
/* guest start address of the RAM template being entered */
extern VANTLE_THREAD_LOCAL uint32_t g_runtime_native_ram_base;
/* argument of the _tail dispatch/SWI forms */
extern VANTLE_THREAD_LOCAL uint32_t g_runtime_tail_arg;
#endif
/* g_runtime_native_ram_base, for compilers without thread-local storage */
uint32_t runtime_native_ram_base(void);
/* nonzero: run this address in the reference interpreter */
extern int  (*g_runtime_force_interp_hook)(uint32_t pc, bool thumb);
/* set while a forced interpreter step asks the yield test; skips the hook above */
extern int  g_runtime_force_interp_step_active;
/* consulted for 0x02000000-0x03FFFFFF before the tables; nonzero = handled */
extern int  (*g_runtime_ram_dispatch_hook)(uint32_t pc, bool thumb);
/* addresses that trigger the dispatch observer */
extern uint32_t g_runtime_observed_pcs[4];
/* how many of g_runtime_observed_pcs are live (max 4) */
extern uint32_t g_runtime_observed_pc_count;
/* called on dispatch to an observed pc; resolution continues */
extern void (*g_runtime_dispatch_observer)(uint32_t pc, bool thumb);
/* guest code bytes at address or null; set by set_active_bus */
extern const uint8_t* (*g_runtime_ram_code_view)(uint32_t address, uint32_t length);
/* the standard view; when installed, RAM bytes come from the arrays */
extern const uint8_t* (*g_runtime_ram_code_ram_view)(uint32_t address, uint32_t length);
/* active bus EWRAM [0] and IWRAM [1] arrays, null without a bus */
extern uint8_t* g_runtime_ram_code_ram[2];
/* the active bus's write-observer pointer (a null one without a bus): direct work-RAM access only
   while it is null */
extern void* const* g_runtime_write_observer_slot;
/* bumped whenever work RAM may have changed by anything but a plain store of generated code:
   devices caught up (DMA, frame hooks), an I/O write, a write through the bus object, another
   console. RAM code that checked its bytes trusts them while it holds the same value and none
   of its own stores reached them */
extern uint32_t g_runtime_ram_write_epoch;

/* ---- call-return stack ---- */

/* BL/BLX: push return_pc & ~1, evicting host-less entries when full; aborts on unevictable overflow */
void runtime_call_push_return(uint32_t return_pc);
/* guest return: 1 and pop to the hit if target is on the stack above the floor, else 0 */
int  runtime_call_should_return(uint32_t target);
/* pop the top entry if it is return_pc (callee did not come back); only restores R15 while
   suspended */
void runtime_call_cancel_return(uint32_t return_pc);
/* entries in use (0..1024) */
uint32_t runtime_call_stack_depth(void);
/* lowest entry the current IRQ level may touch */
uint32_t runtime_call_stack_floor(void);
/* live entries, bottom first, depth of them */
const uint32_t* runtime_call_stack_data(void);
/* depth = min(count,1024), all entries host-less; floor unchanged */
void runtime_call_stack_restore(const uint32_t* entries, uint32_t count);

extern uint64_t g_runtime_call_return_evictions;              /* host-less entries evicted so far (eviction events) */

/* ---- time ---- */

/* charge cycles (discount/shadow aware), tick devices at the horizon, DMA stall, wake/deliver IRQ
   (runs the handler) */
void runtime_tick(uint32_t cycles);
/* give pending cycles to the devices now; no-op in session/shadow/no bus */
void runtime_mmio_catch_up(void);
/* charge pending DMA stall and recompute the device horizon after host changes */
void runtime_resync_horizon(void);

/* VBlank starts seen by device ticks */
extern uint64_t g_runtime_vblank_starts;
/* nonzero: every tick divided by 2^shift (capped at 8), remainder carried (in session execution
   the runtime's timing and discount restores set it, and g_runtime_session_ticks with it) */
extern uint32_t g_runtime_cycle_discount_shift;
/* shadow mode: ticks only count into g_runtime_shadow_cycles */
extern int      g_runtime_shadow_tick;
/* cycles counted while in shadow mode */
extern uint64_t g_runtime_shadow_cycles;
/* host-side state change counter; bumped by host and timing restore, never read here */
extern uint64_t g_runtime_state_epoch;
/* tag printed by the cycle probe: "gen", "bridge", "finterp" */
extern const char* g_tick_ctx;
/* scanline render calls while scanline profiling is on */
extern uint64_t g_prof_scanline_count;
/* total ns of those calls */
extern uint64_t g_prof_scanline_ns;

/* The clock's hot counters, which the inline tick of generated code (runtime/generated_code.h)
   updates without a call. The inline tick only adds when the budget stays above the floor and
   the count does not reach a multiple of 16,384; the runtime raises the floor to INT64_MAX
   whenever a tick would do more (interrupt line up, DMA stall owed, HALT, no console, session
   execution, shadow mode, cycle discount, cycle probe). Code that sets the discount shift or
   shadow mode outside a device hook calls runtime_resync_horizon afterwards. */
/* executed, not yet given to the devices, plus the budget: the tick moves only the budget */
extern uint64_t g_runtime_pending_mark;
/* cycles left before the device horizon */
extern int64_t  g_runtime_event_budget;
/* 0, or INT64_MAX while every tick must take runtime_tick */
extern int64_t  g_runtime_tick_floor;
/* the tick floor, or INT64_MAX while a native region could pass over something: yield attention, a
   force-interpret hook or step, a trace, a read override, any break address */
extern int64_t  g_runtime_region_floor;
/* recompute g_runtime_region_floor after setting one of those words directly */
void runtime_refresh_region_floor(void);
/* advancing ticks counted for the host-service cadence */
extern uint32_t g_runtime_service_count;
/* Session execution's words for the inline tick and yield test. While the session runs a
   console without a cycle discount, its tick only adds the charge to the clock:
   g_runtime_session_ticks is 1 then. Each console's timing restore sets it, 0 for a discounted
   console (its tick takes runtime_tick, which divides it); outside session execution it is 0.
   g_runtime_slice_quick_until is the cycle an open
   slice ends at while nothing but the clock and R15 can change the yield test's answer for a
   cartridge instruction the slice test passed before (those are kept in g_runtime_slice_passed,
   slot (pc >> 1) mod RUNTIME_SLICE_PASSED_SLOTS, as pc with the THUMB state in bit 0); 0 else. */
#define RUNTIME_SLICE_PASSED_SLOTS 4096u
extern uint32_t g_runtime_session_ticks;
extern uint64_t g_runtime_slice_quick_until;
extern uint32_t g_runtime_slice_passed[RUNTIME_SLICE_PASSED_SLOTS];

/* ---- memory and costs ---- */

/* zero-extended byte; I/O catches devices up first; read override; 0 without bus; may abort on
   high-read switch */
uint32_t bus_read_u8(uint32_t address);
/* zero-extended halfword, same rules; the address is aligned here, except in the 8-bit save region */
uint32_t bus_read_u16(uint32_t address);
/* word, same rules and alignment */
uint32_t bus_read_u32(uint32_t address);
/* low 8 bits; I/O: catch up, write, resync horizon; bumps the idle epoch */
void bus_write_u8(uint32_t address, uint32_t value);
/* low 16 bits, same rules; aligned as bus_read_u16 (the save region takes the lane the address
   selects) */
void bus_write_u16(uint32_t address, uint32_t value);
/* word, same rules and alignment */
void bus_write_u32(uint32_t address, uint32_t value);
/* bus access cycles; 1 without a bus */
uint32_t runtime_mem_cycles(uint32_t address, uint32_t width, int sequential);
/* game-pak prefetch cost correction (may be negative), wait_table_prefetch_delta on
   g_runtime_waits; moves the buffer */
int32_t  runtime_prefetch_stall_delta(uint32_t stall, uint32_t pc, int thumb);
/* extra + multiplier early-out cycles */
uint32_t runtime_mul_cycles(uint32_t operand, int is_signed, uint32_t extra);

/* nonzero: *out replaces the read value */
extern int (*g_runtime_bus_read_override)(uint32_t pc, uint32_t address, uint32_t width, uint32_t value, uint32_t* out);
/* patch point: nonzero = *out replaces the immediate */
extern int (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);

/* ---- yield ---- */

/* before every instruction: 1 = unwind to the host loop; may present a frame in place; may throw
   (present hook, session yield) */
int runtime_should_yield(void);

/* nonzero: yield (and optionally dump the fingerprint ring) when R15 reaches it */
extern uint32_t g_runtime_break_pc;
/* nonzero: runtime_should_yield may do more than return 0 (the inline test calls it) */
extern uint32_t g_runtime_yield_attention;

/* ---- idle loops ---- */

/* after the back-edge tick: skip proven-pure loop iterations up to the next device event */
void runtime_idle_backedge(uint32_t site);

/* RuntimeIdleRecord, a back-edge's record, and RuntimeIdleRecent, the recent slots below, are
   common/abi_records.h's. */
#define RUNTIME_IDLE_NO_SITE 0xFFFFFFFFu                      /* no back-edge: never a branch target */
/* the back-edge seen last while idle elision acts, else RUNTIME_IDLE_NO_SITE */
extern uint32_t g_runtime_idle_site;
/* its record */
extern RuntimeIdleRecord* g_runtime_idle_record;
/* the console's idle-disturbance epoch */
extern const uint64_t* g_runtime_idle_epoch_slot;
/* 0 while back-edge visits do nothing (idle elision off, or a session step); 1 when they may */
extern uint32_t g_runtime_idle_acts;
/* a loop region's back-edge record made the last one seen, if it holds a visit; else null */
RuntimeIdleRecord* runtime_idle_watch(uint32_t site);
/* The records the runtime found lately, one slot per back-edge address: a loop region takes its
   back-edge's record from here without runtime_idle_watch. */
/* the running console's slots while idle elision acts; else empty ones */
extern const RuntimeIdleRecent* g_runtime_idle_recent;

/* ---- exceptions ---- */

typedef struct RuntimeSwiContinuation {
    uint32_t continuation;   /* return address (R15 after the SWI) */
    uint32_t swi_pc;         /* address of the SWI instruction */
} RuntimeSwiContinuation;

typedef struct RuntimeIrqContinuation {
    uint32_t r0_r3[4];       /* R0-R3 at IRQ entry */
    uint32_t r12;
    uint32_t call_floor;     /* call-return floor at entry */
    uint32_t call_depth;     /* call-return depth at entry */
    uint32_t iret_depth;     /* g_irq_iret_depth at entry */
} RuntimeIrqContinuation;

/* SWI with R15 = next insn: HLE hook (tick wait+1) or enter SVC, tick wait+3, ledger push,
   tail-dispatch 0x08 */
void runtime_swi(uint32_t comment);
/* runtime_swi(g_runtime_tail_arg) */
void runtime_swi_tail(void);
/* deliver an IRQ: enter IRQ mode, run the handler to its iret (or suspend in multiplayer); may
   abort at the depth limit */
void runtime_irq(uint32_t return_address);
/* MOVS/SUBS PC,LR / LDM^ with PC: CPSR = SPSR with banking, R15 = target (SVC return checked
   against the ledger); may throw in multiplayer */
void runtime_exception_return(uint32_t target);
/* N+S refill cycles at target for the state being returned to; 0 above 0x0FFFFFFF */
uint32_t runtime_exception_return_refill(uint32_t target);
/* CPSR = current SPSR with bank switch; R15 untouched; no-op in USR/SYS */
void runtime_restore_cpsr_from_spsr(void);
/* interpreter did an exception return from old_mode: IRQ ends the handler loop, SVC checks the
   ledger */
void runtime_note_interpreted_exception_return(uint32_t old_mode);

/* BIOS call emulation; true = the SWI was emulated */
extern bool (*g_bios_hle_hook)(uint32_t number, uint32_t region);
/* IRQ handlers in progress */
extern uint32_t g_irq_nest_depth;
/* set to the nest depth by an iret from IRQ mode; ends that handler loop */
extern uint32_t g_irq_iret_depth;
/* interrupts delivered */
extern uint64_t g_runtime_irq_entries;
/* deepest IRQ nesting seen */
extern uint64_t g_runtime_irq_max_depth;
/* 1 when the IRQ being delivered woke the CPU from HALT */
extern uint32_t g_runtime_irq_from_halt;

/* ---- native regions ---- */

/* 1: the count instructions at address may run at once on region (filled from g_cpu), as the
   per-instruction path would run them; 0: run them one by one */
int  runtime_native_region_begin(RuntimeNativeRegion* region, uint32_t count, uint32_t address, uint32_t thumb);
/* settle a region: registers, waits, epoch, bus context, charge elapsed cycles; aborts if invalid */
void runtime_native_region_end(RuntimeNativeRegion* region);
/* instructions the region has charged so far */
uint32_t runtime_native_region_instruction_count(const RuntimeNativeRegion* region);
/* a committed region's idle disturbances and last load's bus context */
void runtime_native_region_settle_bus(uint32_t disturbances, uint32_t bus_pc, uint32_t bus_pc_valid);

/* gates native regions in emitted code; 1 at start, cleared in session execution */
extern int g_runtime_native_region_context;

/* ---- traces ---- */

#define RUNTIME_TRACE_MEM_WRITE 4u                            /* event kind generated code records before stores */
#define RUNTIME_TRACE_BRANCH    5u                            /* event kind generated code records at taken branches */

typedef struct RuntimeTraceEvent {
    uint32_t seq;            /* 1 for the first event of the run */
    uint64_t cycles;         /* g_runtime_cycles at the event */
    uint32_t kind;           /* 1 dispatch .. 9 code_mismatch */
    uint32_t pc;
    uint32_t cpsr;
    uint32_t addr;
    uint32_t value;
    uint32_t aux;
    uint32_t r0, r1, r2, r3, r4, r5, r12, sp, lr;
} RuntimeTraceEvent;

typedef struct RuntimeInsnFingerprint {
    uint64_t cycles;
    uint32_t pc;             /* R15 */
    uint32_t cpsr;
    uint32_t r[16];          /* R0-R15 */
} RuntimeInsnFingerprint;    /* 80 bytes */

typedef struct RuntimeIrqLogEntry {
    uint64_t cycles;
    uint32_t src;            /* IE & IF */
    uint32_t ret;
    uint32_t cpsr;
    uint32_t from_halt;
} RuntimeIrqLogEntry;

typedef struct RuntimeSwiLogEntry {
    uint64_t cycles;
    uint32_t imm;
    uint32_t ret;
    uint32_t r0, r1, r2;
    uint32_t lr;
    uint32_t iwflags;        /* BIOS interrupt-wait flags word at 0x03007FF8 */
    uint32_t reserved;
} RuntimeSwiLogEntry;

/* append to the 4096-event ring when tracing; abort triggers may not return */
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
/* empty event and fingerprint rings, g_runtime_cycles = 0, re-read trace switches */
void runtime_trace_reset(void);
/* print the last min(n, count) events with symbols to stderr */
void runtime_trace_dump_recent(uint32_t n);
/* copy newest min(n, count) events oldest first; 0 when off */
uint32_t runtime_trace_copy_recent(RuntimeTraceEvent* out, uint32_t n);
/* append the current register fingerprint; clears g_runtime_insn_trace if the ring can't be
   allocated */
void runtime_insn_fp(void);
/* empty the fingerprint ring */
void runtime_fp_reset(void);
/* fingerprint records held */
uint32_t runtime_fp_count(void);
/* runtime_insn_fp calls since start, ring or not */
uint64_t runtime_fp_calls(void);
/* What code generated ahead of time calls in place of runtime_insn_fp, so that its
   instructions are counted apart from healed and interpreted ones: every call, and the calls
   whose R15 is in work RAM. */
void runtime_native_insn_fp(void);
uint64_t runtime_native_fp_calls(void);
uint64_t runtime_native_work_ram_fp_calls(void);
/* write a "GFP1" file; records written, 0 on no path/ring/records/open failure */
uint32_t runtime_fp_save_file(const char* path);
/* newest min(max, count) records as CSV (all when max 0); rows written */
uint32_t runtime_fp_save_tail_csv(const char* path, uint32_t max);
/* cycle stamps of records at pc, oldest first, up to max; count stored */
uint32_t runtime_fp_query_pc(uint32_t pc, uint32_t max, uint64_t* out);
/* append an IRQ record (from_halt from g_runtime_irq_from_halt) */
void runtime_irq_log_record(uint32_t src, uint32_t ret, uint32_t cpsr);
/* IRQ records held */
uint32_t runtime_irq_log_count(void);
/* newest n records oldest first; count copied */
uint32_t runtime_irq_log_copy_recent(RuntimeIrqLogEntry* out, uint32_t n);
/* IRQ log as CSV; records written */
uint32_t runtime_irq_log_save_file(const char* path);
/* append while the SWI log is on; alloc failure turns it off */
void runtime_swi_log_record(uint32_t imm, uint32_t ret, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t lr,
                            uint32_t iwflags);
/* SWI log as CSV; records written */
uint32_t runtime_swi_log_save_file(const char* path);

/* record trace events */
extern int g_runtime_trace_enabled;
/* generated code calls runtime_insn_fp before every instruction */
extern int g_runtime_insn_trace;
/* called by every generated function at entry with its guest address */
extern void (*g_runtime_fn_entry_hook)(uint32_t pc);

/* ---- plug-ins and symbols ---- */

typedef struct GbaSymbolEntry {
    uint32_t    address;     /* sorted ascending */
    uint32_t    size;        /* 0 in function tables; 0 means 32 bytes in the data table */
    const char* name;
} GbaSymbolEntry;

/* add disabled (max 32; name not copied); 1 ok or duplicate, 0 on bad args/full */
int gba_mod_register_function_entry_plugin(const char* name, uint32_t pc, uint32_t thumb,
                                           int (*handler)(uint32_t pc, int thumb, ArmCpuState* cpu));
/* switch every plug-in of that name; 1 if any matched */
int gba_mod_set_function_hook_enabled(const char* name, int enabled);
/* clear every enabled flag and the active count */
void gba_mod_disable_all_function_hooks(void);
/* whether any plug-in of that name is enabled */
int gba_mod_function_hook_enabled(const char* name);
/* run enabled plug-ins at pc; 1 = handled (caller returns), 0 = registers restored */
int gba_mod_function_entry(uint32_t pc, int thumb, ArmCpuState* cpu);
/* calls taken over by plug-ins */
uint64_t gba_mod_function_hook_hits(void);
/* cartridge function table (kGbaSymbolMap) */
void gba_symbol_register_cart(const GbaSymbolEntry* entries, uint32_t count);
/* BIOS function table, used for pc <= 0x3FFF */
void gba_symbol_register_bios(const GbaSymbolEntry* entries, uint32_t count);
/* cartridge data table */
void gba_data_symbol_register_cart(const GbaSymbolEntry* entries, uint32_t count);
/* nearest function at or below pc, *offset = pc - start; null if none */
const char* gba_symbol_lookup(uint32_t pc, uint32_t* offset);
/* data symbol containing address, *offset into it; null if none */
const char* gba_data_symbol_lookup(uint32_t address, uint32_t* offset);

/* ---- self-heal bridge (forwarded to the entry points the self-heal layer installs) ---- */

/* record miss, try the overlay compiler, else bridge-interpret until return; fatal under
   strict-static */
int  runtime_dispatch_miss(uint32_t target);
/* run a healed native function for (pc<<1)|thumb and return 1, else 0 with no effect */
int  overlay_try_dispatch(uint32_t pc, int thumb);
/* interpret on a copy of g_cpu until stop_pc (0 = auto), ticking; 1 handed back, 0 limit hit; fatal
   without a bus */
int  runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t stop_pc, uint64_t max_instructions);
/* one interpreted instruction at R15 (plug-ins and yield test first), tick, write back */
void runtime_force_interp_step(void);
/* codegen gap: prints and aborts; "undefined" with a BIOS image: enters the undefined-instruction
   exception (tick wait+3) and tail-dispatches 0x04 */
void runtime_unimplemented_op(const char* what, uint32_t pc);

/* nonzero: every guest step runs in the reference interpreter */
extern int g_force_interp;

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_RUNTIME_H */
