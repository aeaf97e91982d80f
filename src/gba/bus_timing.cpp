// The bus side of access timing: timing queries on the active wait table, binding that
// table into the runtime's global one, and the WAITCNT and MEMCTL registers.
#include <cassert>
#include <cstddef>
#include <cstring>

#include "gba/bus.h"
#include "gba/bus_waits.h"

namespace gba {

namespace {
GbaBus* s_owner = nullptr;  // bus bound into the one external wait table, g_runtime_waits (generated code reads it)
// Whether the bound table's wait rows still equal its owner's own copy: true from the binding
// until a write to them. Generated code and the runtime move the prefetch words alone.
bool s_owner_rows_kept = false;
constexpr u32 kWaitcnt = 0x204;

// The table's four rows of wait cycles, and the prefetch words after them.
constexpr std::size_t kRowBytes = offsetof(RuntimeWaitTable, prefetch_on);
static_assert(kRowBytes == 64);

[[maybe_unused]] bool rows_equal(const RuntimeWaitTable& a, const RuntimeWaitTable& b) {
    return std::memcmp(&a, &b, kRowBytes) == 0;
}

// The owner takes its timings back from the bound table: the prefetch words, and the rows
// too once anything wrote them.
void take_back_waits(GbaBus& bus) {
    const auto* from = reinterpret_cast<const unsigned char*>(bus.waits);
    auto* to = reinterpret_cast<unsigned char*>(&bus.own_waits);
    if (s_owner_rows_kept) [[likely]] {
        assert(rows_equal(bus.own_waits, *bus.waits));
        std::memcpy(to + kRowBytes, from + kRowBytes, sizeof(RuntimeWaitTable) - kRowBytes);
    } else {
        std::memcpy(to, from, sizeof(RuntimeWaitTable));
    }
    bus.waits = &bus.own_waits;
}

}  // namespace

int GbaBus::access_cycles(u32 address, u8 size, bool sequential) const {
    return waits_access_cycles(*waits, address, size, sequential);
}

int GbaBus::code_wait(u32 address, bool thumb, bool sequential) const {
    return waits_code(*waits, address, thumb, sequential);
}

int GbaBus::prefetch_stall(int cycles, u32 pc, bool thumb) {
    return waits_prefetch_stall(*waits, cycles, pc, thumb);
}

GbaBus::~GbaBus() {
    // The owner record is cleared without copying the bound table back.
    if (s_owner == this) s_owner = nullptr;
}

GbaBus* GbaBus::wait_table_owner() { return s_owner; }

void GbaBus::note_wait_rows_written() { s_owner_rows_kept = false; }

void GbaBus::bind_wait_table(RuntimeWaitTable* table) {
    if (table == nullptr) {
        if (waits != &own_waits) take_back_waits(*this);
        if (s_owner == this) s_owner = nullptr;
        return;
    }
    if (s_owner != nullptr && s_owner != this) {
        // The previous owner takes its timings back before the table changes hands.
        take_back_waits(*s_owner);
        s_owner = nullptr;
    }
    if (waits != table) {
        std::memcpy(table, waits, sizeof *table);
        waits = table;
        s_owner_rows_kept = true;
    }
    s_owner = this;
}

void GbaBus::refresh_waitstates() {
    note_wait_rows_written();
    const u16 waitcnt = static_cast<u16>(io.regs[kWaitcnt] | (io.regs[kWaitcnt + 1] << 8));
    waits_apply_waitcnt(*waits, waitcnt);
    // The EWRAM field is re-derived from the table's current entry, not from memctl.
    const u32 field = (15u - waits->N16[2]) & 0xF;
    waits_apply_memctl(*waits, field << 24);
}

u32 GbaBus::memctl_read(u32 offset, u8 size) const {
    const u32 value = memctl >> (8 * (offset & 3));
    if (size == 1) return value & 0xFF;
    if (size == 2) return value & 0xFFFF;
    return value;
}

void GbaBus::memctl_write(u32 offset, u32 value, u8 size) {
    const u32 shift = 8 * (offset & 3);
    u32 mask = 0;
    if (size == 4) {
        mask = 0xFFFFFFFFu << shift;
    } else {
        mask = static_cast<u32>(u64{size == 1 ? 0xFFu : 0xFFFFu} << shift);
    }
    memctl = (memctl & ~mask) | ((value << shift) & mask);
    // Only the top byte holds the EWRAM wait field.
    if (size == 4 || (mask & 0xFF000000u) != 0) {
        note_wait_rows_written();
        waits_apply_memctl(*waits, memctl);
    }
}

void GbaBus::note_io_write(u32 offset, u8 size) {
    if (offset > kWaitcnt + 1 || offset + size <= kWaitcnt) return;
    const u16 stored = static_cast<u16>(io.regs[kWaitcnt] | (io.regs[kWaitcnt + 1] << 8));
    const u16 waitcnt = stored & 0x5FFF;  // bits 13 and 15 always read 0
    if (waitcnt != stored) io.write16(kWaitcnt, waitcnt);
    // Switched on or off, the buffer starts empty (a state load re-derives the switch alone).
    if (((waitcnt >> 14) & 1u) != waits->prefetch_on) wait_table_prefetch_settle(waits, 0);
    note_wait_rows_written();
    waits_apply_waitcnt(*waits, waitcnt);
}

}  // namespace gba
