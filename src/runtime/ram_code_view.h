/* RAM code's checks of its own bytes, inline (C++ only; runtime/generated_code.h includes this).

   RuntimeNativeRamCodeView reads the work-RAM arrays directly while the standard code view is
   installed and the bytes lie inside one array, with the answers of
   runtime_native_ram_instruction_matches and runtime_native_arm_immediate; otherwise it asks
   them.

   RuntimeNativeRamRun is a RAM-code body's span of bytes as the generator saw them: compared
   all at once at the first instruction that needs it, then trusted for every instruction after
   while nothing else can have written work RAM (g_runtime_ram_write_epoch unchanged: the
   devices, an interrupt, an I/O or bus-object write, another console each move it) and no store
   of the body's own reached the span. A span that does not match leaves each instruction to
   its own comparison, as before. */
#ifndef VANTLE_RUNTIME_RAM_CODE_VIEW_H
#define VANTLE_RUNTIME_RAM_CODE_VIEW_H

#ifndef __cplusplus
#error "runtime/ram_code_view.h is C++ only"
#endif

#include "runtime/runtime.h"

#define VANTLE_RAM_FN inline __attribute__((always_inline))
/* The bodies' own check and store wrappers: inlined however large the body. */
#define VANTLE_RAM_LAMBDA __attribute__((always_inline))

struct RuntimeNativeRamCodeView {
    /* The guest bytes [address, address + length) in a work-RAM array, or null where they must
       come through the installed view. */
    VANTLE_RAM_FN static const uint8_t* direct(uint32_t address, uint32_t length) {
        const uint32_t top = address >> 24;
        if (top - 2u >= 2u || g_runtime_ram_code_ram_view == nullptr || g_runtime_ram_code_view != g_runtime_ram_code_ram_view)
            return nullptr;
        const uint8_t* const ram = g_runtime_ram_code_ram[top - 2u];
        const uint32_t size = top == 2u ? 0x40000u : 0x8000u;
        const uint32_t offset = address & (size - 1u);
        if (ram == nullptr || length > size - offset) return nullptr;
        return ram + offset;
    }

    VANTLE_RAM_FN static uint32_t load(const uint8_t* p, uint32_t size) {
        uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8);
        if (size == 4u) v |= (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        return v;
    }

    VANTLE_RAM_FN static uint64_t load64(const uint8_t* p) {
        uint64_t v;
        __builtin_memcpy(&v, p, 8);
        return v;
    }

    VANTLE_RAM_FN bool matches(uint32_t pc, uint32_t opcode, uint32_t size, uint32_t mask = 0xFFFFFFFFu) const {
        const uint8_t* const p = size == 2u || size == 4u ? direct(pc, size) : nullptr;
        if (p == nullptr) return ::runtime_native_ram_instruction_matches_masked(pc, opcode, size, mask) != 0;
        return ((load(p, size) ^ opcode) & mask) == 0u;
    }

    VANTLE_RAM_FN uint32_t arm_immediate(uint32_t pc) const {
        const uint8_t* const p = direct(pc, 4u);
        if (p == nullptr) return ::runtime_native_arm_immediate(pc);
        const uint32_t word = load(p, 4u);
        const uint32_t rotate = ((word >> 8) & 0xFu) * 2u;
        const uint32_t imm = word & 0xFFu;
        return rotate == 0u ? imm : (imm >> rotate) | (imm << (32u - rotate));
    }

    /* Whether the guest bytes at address equal `bytes` where `mask` (null: everywhere) has bits. */
    VANTLE_RAM_FN bool span_matches(uint32_t address, const uint8_t* bytes, const uint8_t* mask, uint32_t length) const {
        const uint8_t* p = direct(address, length);
        if (p == nullptr && g_runtime_ram_code_view != nullptr) p = g_runtime_ram_code_view(address, length);
        if (p == nullptr) return false;
        uint32_t k = 0;
        for (; k + 8u <= length; k += 8u) {
            const uint64_t m = mask != nullptr ? load64(mask + k) : ~uint64_t{0};
            if (((load64(p + k) ^ load64(bytes + k)) & m) != 0u) return false;
        }
        for (; k < length; ++k) {
            const uint8_t m = mask != nullptr ? mask[k] : 0xFFu;
            if (((p[k] ^ bytes[k]) & m) != 0u) return false;
        }
        return true;
    }
};

struct RuntimeNativeRamRun {
    const uint32_t lo;      /* the span's first guest address */
    const uint32_t length;  /* its bytes */
    const uint8_t* const bytes;
    const uint8_t* const mask;
    uint32_t epoch = 0;
    bool checked = false;

    VANTLE_RAM_FN RuntimeNativeRamRun(uint32_t base, uint32_t span, const uint8_t* expected, const uint8_t* compared)
        : lo(base), length(span), bytes(expected), mask(compared) {}

    VANTLE_RAM_FN bool holds() const { return checked && epoch == g_runtime_ram_write_epoch; }

    /* The instruction's answer: the whole span when it matches (trusted from then on), else the
       instruction's own bytes. */
    VANTLE_RAM_FN bool check(const RuntimeNativeRamCodeView& view, uint32_t pc, uint32_t opcode, uint32_t size,
                             uint32_t opcode_mask = 0xFFFFFFFFu) {
        checked = view.span_matches(lo, bytes, mask, length);
        epoch = g_runtime_ram_write_epoch;
        return checked || view.matches(pc, opcode, size, opcode_mask);
    }

    /* Whether the whole span matches (compared now unless trusted already). */
    VANTLE_RAM_FN bool whole(const RuntimeNativeRamCodeView& view) {
        if (holds()) return true;
        checked = view.span_matches(lo, bytes, mask, length);
        epoch = g_runtime_ram_write_epoch;
        return checked;
    }

    /* A store of the body's own: the span is compared again when the unit it writes (at most a
       word, aligned down) may overlap it, mirrors included. */
    VANTLE_RAM_FN void store(uint32_t address) {
        if (reaches(address)) checked = false;
    }

    /* Whether a store at address (at most a word, aligned down) may overlap the span, or the
       `extent` bytes from its start (the spans of a body that follow it included). */
    VANTLE_RAM_FN bool reaches(uint32_t address) const { return reaches(address, length); }
    VANTLE_RAM_FN bool reaches(uint32_t address, uint32_t extent) const {
        const uint32_t top = lo >> 24;
        if ((address >> 24) != top || top - 2u >= 2u) return false;
        const uint32_t wrap = top == 2u ? 0x3FFFFu : 0x7FFFu;
        return ((((address & ~3u) + 4u - lo) & wrap) - 1u) < extent + 3u;
    }
};

/* Whether a dispatch into RAM code now would do nothing but enter the template that stands
   there (no trace, observer, session filter, force-interpret or entry hook, the built-in
   program selected). */
extern "C" int runtime_native_ram_chain_open(void);

/* That answer for a body that runs on through the templates after its own, asked again only
   once something may have run between its instructions: whatever can change the answer runs
   outside generated code, in a call that moves g_runtime_ram_write_epoch. */
struct RuntimeNativeRamChain {
    uint32_t epoch = 0;
    bool known = false;
    bool allowed = false;

    VANTLE_RAM_FN bool open() {
        if (known && epoch == g_runtime_ram_write_epoch) return allowed;
        allowed = ::runtime_native_ram_chain_open() != 0;
        epoch = g_runtime_ram_write_epoch;
        known = true;
        return allowed;
    }
};

#undef VANTLE_RAM_FN

#endif /* VANTLE_RUNTIME_RAM_CODE_VIEW_H */
