// The "GBAS" container: a 52-byte header (magic, version 6, the ROM's SHA-1 text in 40 bytes,
// section count) and tagged sections, each a u32 tag, a u32 length and its payload. A save
// writes CPU0, BUS0, IO_0, AUD0, SAV0, PPU0, META, TIME and, with mod providers, MODS; a load
// takes the sections in any order, skips unknown tags and refuses a tag seen twice.
//
// A load checks everything it can before the machine changes: the framing, the mod catalog,
// the timing and CPU sections, and every console record read into scratch units. Only then are
// the sections applied. A copy of the live machine is taken first, so that a record or a mod
// provider that still refuses while being applied puts the machine back as it was.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/snapshot_stream.h"
#include "debug/mod_state_registry.h"
#include "debug/save_state.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace vantle::debug {

namespace {

// The first letter goes in the lowest byte: G, B, A, S are 47, 42, 41, 53 in hex and make
// 0x53414247. The unsigned char casts keep a character above 0x7f from sign-extending into the
// other bytes.
constexpr std::uint32_t tag_of(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

constexpr std::uint32_t kMagic = tag_of("GBAS");
constexpr std::uint32_t kCpu = tag_of("CPU0");
constexpr std::uint32_t kBus = tag_of("BUS0");
constexpr std::uint32_t kIo = tag_of("IO_0");
constexpr std::uint32_t kAudio = tag_of("AUD0");
constexpr std::uint32_t kSave = tag_of("SAV0");
constexpr std::uint32_t kPpu = tag_of("PPU0");
constexpr std::uint32_t kMeta = tag_of("META");
constexpr std::uint32_t kTime = tag_of("TIME");
constexpr std::uint32_t kMods = tag_of("MODS");
static_assert(kMagic == 0x53414247 && kMods == 0x53444f4d);

constexpr std::size_t kShaBytes = 40;
// Caps on the counts a CPU section may claim, tested before anything is allocated for them.
constexpr std::uint32_t kMaxCallDepth = 1024;
constexpr std::uint32_t kMaxContinuations = 64;
constexpr std::size_t kTimeBytes = 40;
constexpr std::uint64_t kFrameCycles = 280'896;

using ShaField = std::array<std::uint8_t, kShaBytes>;

bool refuse(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

// Text shorter than 40 characters is padded with zero bytes and longer text is cut at 40. Both the
// writer and the ROM check go through here, so equal texts give equal fields; the comparison is by
// byte, so letter case matters.
ShaField sha_field(const char* text) {
    ShaField field{};
    for (std::size_t i = 0; text != nullptr && i < kShaBytes && text[i] != '\0'; ++i) {
        field[i] = static_cast<std::uint8_t>(text[i]);
    }
    return field;
}

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

bool has_providers(const SnapshotContext& context) {
    return context.mod_registry != nullptr && !context.mod_registry->empty();
}

// ---- CPU section: 45 register words, the call-return stack, the SWI continuation ledger ----

void write_registers(SnapshotWriter& w, const ArmCpuState& cpu) {
    // The order of these fields is the file format. read_registers walks the same sequence, and a
    // change here alone would load the words that follow into the wrong registers.
    for (std::uint32_t value : cpu.R) w.u32(value);
    w.u32(cpu.cpsr);
    for (std::uint32_t value : cpu.bank_sp) w.u32(value);
    for (std::uint32_t value : cpu.bank_lr) w.u32(value);
    for (std::uint32_t value : cpu.bank_spsr) w.u32(value);
    for (std::uint32_t value : cpu.usr_r8_r12) w.u32(value);
    for (std::uint32_t value : cpu.fiq_r8_r12) w.u32(value);
}

void read_registers(SnapshotReader& r, ArmCpuState& cpu) {
    for (std::uint32_t& value : cpu.R) value = r.u32();
    cpu.cpsr = r.u32();
    for (std::uint32_t& value : cpu.bank_sp) value = r.u32();
    for (std::uint32_t& value : cpu.bank_lr) value = r.u32();
    for (std::uint32_t& value : cpu.bank_spsr) value = r.u32();
    for (std::uint32_t& value : cpu.usr_r8_r12) value = r.u32();
    for (std::uint32_t& value : cpu.fiq_r8_r12) value = r.u32();
}

void write_cpu(SnapshotWriter& w) {
    write_registers(w, g_cpu);
    const std::uint32_t depth = runtime_call_stack_depth();
    const std::uint32_t* entries = runtime_call_stack_data();
    w.u32(depth);
    for (std::uint32_t i = 0; i < depth; ++i) w.u32(entries[i]);
    const std::vector<RuntimeSwiContinuation> ledger = runtime_capture_swi_context();
    w.u32(static_cast<std::uint32_t>(ledger.size()));
    for (const RuntimeSwiContinuation& entry : ledger) {
        w.u32(entry.continuation);
        w.u32(entry.swi_pc);
    }
}

// Parses the whole section into locals and touches the runtime only at the end, so a refusal
// leaves the CPU, call stack and ledger alone. check_sections calls it with apply false as a dry
// run; apply_sections reads the same bytes again with apply true.
bool deserialize_cpu(SnapshotReader& r, bool apply) {
    ArmCpuState cpu{};
    read_registers(r, cpu);
    const std::uint32_t depth = r.u32();
    // A claimed depth that the bytes cannot back is refused before the vector is sized. With 40
    // bytes left, a depth of 10 passes this test and 11 does not.
    if (!r.ok || depth > kMaxCallDepth || r.remaining() / 4 < depth) return false;
    std::vector<std::uint32_t> stack(depth);
    for (std::uint32_t& entry : stack) entry = r.u32();
    const std::uint32_t count = r.u32();
    if (!r.ok || count > kMaxContinuations || r.remaining() / 8 < count) return false;
    std::vector<RuntimeSwiContinuation> ledger(count);
    for (RuntimeSwiContinuation& entry : ledger) {
        entry.continuation = r.u32();
        entry.swi_pc = r.u32();
    }
    // Leftover bytes mean the section was not laid out as assumed, so they refuse it as much as a
    // short one does.
    if (!r.ok || r.remaining() != 0) return false;
    if (apply) {
        g_cpu = cpu;
        runtime_call_stack_restore(stack.data(), depth);
        runtime_restore_swi_context(ledger);
    }
    return true;
}

void deserialize_meta(SnapshotReader& r, const SnapshotContext& context) {
    // The order matches the META writer in save_state_bytes. A value is read even when its counter
    // is null, to keep the reader in step for the next one.
    std::uint64_t* counters[] = {context.step_count, context.cycle_count, context.frame_count};
    for (std::uint64_t* counter : counters) {
        const std::uint64_t value = r.u64();
        if (counter != nullptr) *counter = value;
    }
}

// The reader comes by value, so the caller's copy does not move. The exact size test covers the
// five 64-bit reads, which is why ok is not looked at again.
std::optional<RuntimeTimingContext> read_timing(SnapshotReader r) {
    if (r.remaining() != kTimeBytes) return std::nullopt;
    RuntimeTimingContext timing{};
    timing.cycles = r.u64();
    timing.vblank_starts = r.u64();
    timing.yielded_vblank_start = r.u64();
    timing.pending_cycles = r.u64();
    timing.event_budget = static_cast<std::int64_t>(r.u64());
    return timing;
}

// ---- section table ----

struct Section {
    // data points into the container handed to parse_container, so those bytes must stay in place
    // as long as the table is used.
    std::uint32_t tag;
    const std::uint8_t* data;
    std::size_t size;
};

class SectionTable {
public:
    bool add(const Section& section) {
        // Unknown tags are kept too, so a repeat of one is refused like a repeat of a known one.
        if (find(section.tag) != nullptr) return false;
        sections_.push_back(section);
        return true;
    }
    const Section* find(std::uint32_t tag) const {
        for (const Section& section : sections_) {
            if (section.tag == tag) return &section;
        }
        return nullptr;
    }
    bool has(std::uint32_t tag) const { return find(tag) != nullptr; }
    // A reader over the tag's payload; over an empty range when the tag is absent.
    SnapshotReader reader(std::uint32_t tag) const {
        const Section* section = find(tag);
        return section ? SnapshotReader(section->data, section->size) : SnapshotReader();
    }

private:
    std::vector<Section> sections_;
};

// A record taken whole: the unit kept the flag and read every byte.
template <typename Unit>
bool takes(Unit& unit, const SectionTable& table, std::uint32_t tag) {
    // Leftover bytes count as a refusal just like a read past the end. The unit may already have
    // changed when the answer is false, which is why check_sections hands in scratch units and
    // load_state_bytes keeps a copy to roll back to.
    SnapshotReader r = table.reader(tag);
    unit.deserialize(r);
    return r.ok && r.remaining() == 0;
}

bool parse_container(const std::uint8_t* data, std::size_t size, const SnapshotContext& context, SectionTable& table,
                     std::string* error) {
    SnapshotReader r(data, size);
    if (r.u32() != kMagic) return refuse(error, "snapshot: bad magic (not a GBAS file)");
    const std::uint32_t version = r.u32();
    if (version != kGbasVersion) {
        if (error) {
            *error = "snapshot: version mismatch (file v" + std::to_string(version) + ", runtime v" +
                     std::to_string(kGbasVersion) + ")";
        }
        return false;
    }
    ShaField field{};
    r.bytes(field.data(), field.size());
    // Without rom_sha1 no identity is checked, even when alt_rom_sha1 is set. With it, the file
    // may match either.
    if (has_text(context.rom_sha1)) {
        const bool alternate = has_text(context.alt_rom_sha1) && sha_field(context.alt_rom_sha1) == field;
        if (!alternate && sha_field(context.rom_sha1) != field) {
            return refuse(error, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
        }
    }
    const std::uint32_t count = r.u32();
    if (!r.ok) return refuse(error, "snapshot: truncated header");
    // A section takes at least 8 bytes for its tag and length. With 80 bytes left, a count of 10
    // passes and 11 does not, which keeps a wild count out of the loop.
    if (count > r.remaining() / 8) return refuse(error, "snapshot: impossible section count");
    for (std::uint32_t i = 0; i < count; ++i) {
        if (r.remaining() < 8) return refuse(error, "snapshot: truncated section header");
        const std::uint32_t tag = r.u32();
        const std::uint32_t length = r.u32();
        if (length > r.remaining()) return refuse(error, "snapshot: section overruns file");
        if (!table.add({tag, r.cur, length})) return refuse(error, "snapshot: duplicate section");
        r.cur += length;
    }
    if (r.remaining() != 0) return refuse(error, "snapshot: trailing container data");
    return true;
}

// Every check that can refuse the state, with nothing of the machine touched.
bool check_sections(const SectionTable& table, const SnapshotContext& context, RuntimeTimingContext& timing,
                    std::string* error) {
    // META is not in the list: without it a load leaves the counters as they are. MODS is demanded
    // only when providers are registered.
    for (std::uint32_t tag : {kCpu, kBus, kIo, kAudio, kSave, kPpu, kTime}) {
        if (!table.has(tag)) return refuse(error, "snapshot: missing required section");
    }
    if (has_providers(context) && !table.has(kMods)) {
        return refuse(error, "snapshot: missing MODS section for active mod catalog");
    }
    if (table.has(kMods)) {
        // A state with MODS is preflighted even when the context has no registry, against an empty
        // one, so the section has to satisfy that check as well.
        ModStateRegistry empty;
        const ModStateRegistry& registry = context.mod_registry ? *context.mod_registry : empty;
        SnapshotReader mods = table.reader(kMods);
        if (!registry.preflight(mods, error)) {
            // Preflight may refuse without a message. Callers pass in an empty text, so one that
            // is still empty here means none was given.
            if (error && error->empty()) *error = "snapshot: MODS preflight failed";
            return false;
        }
    }
    const std::optional<RuntimeTimingContext> read = read_timing(table.reader(kTime));
    if (!read) return refuse(error, "snapshot: invalid timing section size");
    // The cast turns a negative budget into a huge unsigned value, so one comparison refuses both
    // ends: -1 becomes 18,446,744,073,709,551,615, while 0 to 280,896 pass.
    if (read->pending_cycles > kFrameCycles || static_cast<std::uint64_t>(read->event_budget) > kFrameCycles) {
        return refuse(error, "snapshot: invalid pending device timing");
    }
    timing = *read;
    SnapshotReader cpu = table.reader(kCpu);
    if (!deserialize_cpu(cpu, false)) return refuse(error, "snapshot: invalid CPU continuation");

    // Scratch units take each record through the unit's own reader; they are thrown away. They
    // never run, so their sound unit goes without the capture ring that dominated a load's memory.
    const auto scratch = std::make_unique<gba::GbaBus>(gba::GbaAudio::RecordCheck{});
    if (!takes(scratch->audio, table, kAudio)) return refuse(error, "snapshot: invalid audio payload");
    if (!takes(*scratch, table, kBus)) return refuse(error, "snapshot: invalid bus payload");
    if (!takes(scratch->io, table, kIo)) return refuse(error, "snapshot: invalid I/O payload");
    if (!takes(scratch->save, table, kSave)) return refuse(error, "snapshot: invalid save payload");
    SnapshotReader ppu = table.reader(kPpu);
    if (!gba::GbaPpu::check_record(ppu) || ppu.remaining() != 0) {
        return refuse(error, "snapshot: invalid picture payload");
    }
    return true;
}

// Applies checked sections in their fixed order; false when a unit or a provider still refused
// (the machine is then partly overwritten).
bool apply_sections(const SectionTable& table, const SnapshotContext& context, const RuntimeTimingContext& timing,
                    std::string* error) {
    SnapshotReader cpu = table.reader(kCpu);
    if (!deserialize_cpu(cpu, true)) return refuse(error, "snapshot: invalid CPU continuation");
    gba::GbaBus& bus = *context.bus;
    if (!takes(bus, table, kBus)) return refuse(error, "snapshot: invalid bus payload");
    if (!takes(bus.io, table, kIo)) return refuse(error, "snapshot: invalid I/O payload");
    // Called only once both the bus and the I/O records are in place, so that it cannot work from
    // the old ones.
    bus.refresh_waitstates();
    if (!takes(bus.audio, table, kAudio)) return refuse(error, "snapshot: invalid audio payload");
    if (!takes(bus.save, table, kSave)) return refuse(error, "snapshot: invalid save payload");
    if (!takes(*context.ppu, table, kPpu)) return refuse(error, "snapshot: invalid picture payload");
    if (table.has(kMeta)) {
        SnapshotReader meta = table.reader(kMeta);
        deserialize_meta(meta, context);
    }
    // A state may carry MODS when no provider is registered; the section was preflighted and is
    // then passed over.
    if (table.has(kMods) && has_providers(context)) {
        SnapshotReader mods = table.reader(kMods);
        if (!context.mod_registry->restore(mods, error)) {
            if (error && error->empty()) *error = "mod state: provider payload rejected";
            return false;
        }
    }
    // Reached only when nothing can refuse any more, so a failed apply has not yet set the timing.
    // The rollback in load_state_bytes counts on that.
    runtime_restore_timing_context(timing);
    return true;
}

// One section written in place: its tag, its length once `write` has appended the payload.
template <typename Write>
void append_section(SnapshotWriter& out, std::uint32_t tag, Write&& write) {
    out.u32(tag);
    // An index and not a pointer, since the payload may make the buffer reallocate.
    const std::size_t length_at = out.data.size();
    out.u32(0);
    write(out);
    // The 4 takes off the length field itself. A 40-byte TIME payload makes the buffer end 44
    // bytes past length_at, and its length is stored as 28 00 00 00 in hex, low byte first.
    const auto length = static_cast<std::uint32_t>(out.data.size() - length_at - 4);
    for (std::size_t i = 0; i < 4; ++i) out.data[length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

template <typename Unit>
void append_record(SnapshotWriter& out, std::uint32_t tag, const Unit& unit) {
    append_section(out, tag, [&](SnapshotWriter& w) { unit.serialize(w); });
}

}  // namespace

bool save_state_bytes(std::vector<std::uint8_t>* out, const SnapshotContext& context, std::string* error) {
    if (out == nullptr) return refuse(error, "snapshot: output buffer not provided");
    if (context.bus == nullptr || context.ppu == nullptr) return refuse(error, "snapshot: bus/ppu not wired");
    const ShaField sha = sha_field(context.rom_sha1);

    SnapshotWriter mods;
    const bool with_mods = has_providers(context);
    // Mods are serialized to a side buffer before out is touched, because this is the last step
    // that can refuse; from the move on, the save has no failing return.
    if (with_mods && !context.mod_registry->serialize(mods, error)) return false;

    // Every section goes straight into the caller's buffer, whose storage is reused: a caller
    // that keeps its buffer (the rewind history) saves without allocating.
    SnapshotWriter w;
    w.data = std::move(*out);
    w.data.clear();
    w.u32(kMagic);
    w.u32(kGbasVersion);
    w.bytes(sha.data(), sha.size());
    // Must equal the number of sections appended below: CPU0, BUS0, IO_0, AUD0, SAV0, PPU0, META
    // and TIME make 8, and MODS is the ninth. With a wrong count parse_container refuses the
    // state, for a missing section header or for trailing data.
    w.u32(with_mods ? 9 : 8);

    append_section(w, kCpu, [](SnapshotWriter& cpu) { write_cpu(cpu); });
    const gba::GbaBus& bus = *context.bus;
    append_record(w, kBus, bus);
    append_record(w, kIo, bus.io);
    append_record(w, kAudio, bus.audio);
    append_record(w, kSave, bus.save);
    append_record(w, kPpu, *context.ppu);

    append_section(w, kMeta, [&](SnapshotWriter& meta) {
        for (const std::uint64_t* counter : {context.step_count, context.cycle_count, context.frame_count}) {
            // A missing counter is stored as 0 so that the section keeps its three values.
            meta.u64(counter != nullptr ? *counter : 0);
        }
    });

    RuntimeTimingContext timing{};
    runtime_capture_timing_context(timing);
    append_section(w, kTime, [&](SnapshotWriter& time) {
        time.u64(timing.cycles);
        time.u64(timing.vblank_starts);
        time.u64(timing.yielded_vblank_start);
        time.u64(timing.pending_cycles);
        time.u64(static_cast<std::uint64_t>(timing.event_budget));
    });
    if (with_mods) {
        append_section(w, kMods, [&](SnapshotWriter& out_mods) { out_mods.bytes(mods.data.data(), mods.data.size()); });
    }

    *out = std::move(w.data);
    return true;
}

bool load_state_bytes(const std::uint8_t* data, std::size_t size, const SnapshotContext& context,
                      std::string* error, std::vector<std::uint8_t>* rollback) {
    if (context.bus == nullptr || context.ppu == nullptr) return refuse(error, "snapshot: bus/ppu not wired");
    if (data == nullptr || size == 0) return refuse(error, "snapshot: empty/unreadable memory state");
    SectionTable table;
    RuntimeTimingContext timing{};
    if (!parse_container(data, size, context, table, error)) return false;
    if (!check_sections(table, context, timing, error)) return false;

    // The machine as it stands, to put back if applying still fails. Without it nothing changes.
    std::vector<std::uint8_t> own;
    // save_state_bytes overwrites this buffer while the table still points into data, so data must
    // not lie inside rollback.
    std::vector<std::uint8_t>& previous = rollback != nullptr ? *rollback : own;
    if (!save_state_bytes(&previous, context, error)) return false;
    if (apply_sections(table, context, timing, error)) return true;

    SectionTable previous_table;
    RuntimeTimingContext previous_timing{};
    RuntimeTimingContext live_timing{};
    // apply_sections sets the timing only as its last step, so what is captured here is the timing
    // the failed apply left alone. It is put back after the rollback, whose own pass ends by
    // restoring the values of the TIME section.
    runtime_capture_timing_context(live_timing);
    // A separate text keeps error holding the message of the refusal that started the rollback.
    std::string ignored;
    const bool restored = parse_container(previous.data(), previous.size(), context, previous_table, &ignored) &&
                          check_sections(previous_table, context, previous_timing, &ignored) &&
                          apply_sections(previous_table, context, previous_timing, &ignored);
    // The machine would be left as a mix of two states with no copy that could be applied, so the
    // process stops and does not run on.
    if (!restored) std::abort();
    runtime_restore_timing_context(live_timing);
    return false;
}

}  // namespace vantle::debug
