// The session state blob "GBSS", version 3: the manifest of the configuration, the session
// clock, per console its execution-state record, four timing words and its device-state
// stream, and last the link medium's own blob ("GLNK" or "GRFU"):
//   "GBSS" u32 3 | u32 machines, per machine u32 id, text program, text cartridge, u8 boot |
//   u32 seats, u32 each | u32 links, per link u8 medium, u32 ids, u32 each | u64 clock |
//   per console: record, u64 cycles, u64 VBlank starts, u32 discount shift, u32 carry,
//   u32 L (<= 4 MiB), L device-state bytes | u32 M (<= 1 MiB), M medium bytes
// Integers little-endian, texts a u32 count and the bytes. Two sessions in the same state
// write the same bytes; a load builds a whole fresh session beside the running one (in the
// memory of the consoles the last load replaced) and swaps it in only once every check has
// passed.
#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "gba/device_state.h"
#include "gba/simulation_archive.h"
#include "multiplayer/exec_record.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/session_digest.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

constexpr u32 kMagic = 0x53534247;  // "GBSS" as little-endian bytes
constexpr u32 kVersion = 3;
constexpr u32 kDeviceStateBound = 0x400000;
constexpr u32 kMediumBound = 0x100000;

using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// A writer whose device-state length words are written before the stream behind each, from
// the length the console says its stream has, and mended once the stream is known.
class SectionWriter {
public:
    Writer archive;

    SectionWriter() = default;
    explicit SectionWriter(std::vector<u8>&& storage) : archive(std::move(storage)) {}

    void device_state(const GbaInstance& m) {
        const std::size_t at = archive.bytes().size();
        const std::size_t expected = gba::device_state_size(*m.bus);
        archive.value(static_cast<u32>(expected));
        gba::append_device_state(archive, *m.bus, *m.ppu);
        const std::size_t length = archive.bytes().size() - at - 4;
        if (length > kDeviceStateBound) fail("state section exceeds bound");
        if (length != expected) mended_.push_back({at, static_cast<u32>(length)});
    }

    // True when a length word was written wrong first (and whatever read it then is stale).
    bool mended() const { return !mended_.empty(); }

    std::vector<u8> finish() {
        std::vector<u8> bytes = archive.take();
        for (const auto& [at, length] : mended_)
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(length >> (8 * i));
        return bytes;
    }

private:
    std::vector<std::pair<std::size_t, u32>> mended_;
};

// The digest of a blob taken a chunk behind its writer, while the bytes just copied into it
// are still in the first-level cache: the digest's multiplication chains leave most of the
// core idle, and the copies fill it.
class DigestBehind final : public gba::ArchiveWatcher {
public:
    explicit DigestBehind(SectionWriter& out) : ArchiveWatcher(kChunk), out_(out) { out.archive.watch(this); }
    DigestBehind(const DigestBehind&) = delete;
    DigestBehind& operator=(const DigestBehind&) = delete;
    ~DigestBehind() { out_.archive.watch(nullptr); }

    void written(const std::vector<u8>& bytes) override {
        digest_.update(std::span(bytes).subspan(digested_));
        digested_ = bytes.size();
    }

    // The digest of the finished blob.
    u32 finish(std::span<const u8> blob) {
        if (out_.mended()) return session_digest(blob);
        digest_.update(blob.subspan(digested_));
        return digest_.finish();
    }

private:
    // Copies of this size stay plain vector loops in the C library (from 4 KiB on they are one
    // string instruction, which the digest cannot run beside; measured 45 % slower).
    static constexpr std::size_t kChunk = 2048;

    SectionWriter& out_;
    SessionDigest digest_;
    std::size_t digested_ = 0;
};

void write_manifest(Writer& out, const GbaSessionConfig& config, u64 clock) {
    out.value(kMagic);
    out.value(kVersion);
    out.value(static_cast<u32>(config.machines.size()));
    for (const GbaMachineDescriptor& m : config.machines) {
        out.value(m.machine_id);
        out.text_identity(m.program_identity);
        out.text_identity(m.cartridge_identity);
        out.value(m.boot_source);
    }
    out.value(static_cast<u32>(config.seats.size()));
    for (u32 id : config.seats) out.value(id);
    out.value(static_cast<u32>(config.links.size()));
    for (const GbaLinkGroup& link : config.links) {
        out.value(link.medium);
        out.value(static_cast<u32>(link.machine_ids.size()));
        for (u32 id : link.machine_ids) out.value(id);
    }
    out.value(clock);
}

void write_console(SectionWriter& out, const GbaInstance& m) {
    execution_state(out.archive, m.context);
    out.archive.value(m.timing.cycles);
    out.archive.value(m.timing.vblank_starts);
    out.archive.value(m.timing.cycle_discount_shift);
    out.archive.value(m.timing.cycle_discount_carry);
    out.device_state(m);
}

template <typename T>
T read(Reader& in) {
    T v{};
    in.value(v);
    return v;
}

void expect_identity(bool same) {
    if (!same) fail("simulation state identity mismatch");
}

template <typename T>
void expect_value(Reader& in, T expected) {
    expect_identity(read<T>(in) == expected);
}

template <typename List>
void expect_count(Reader& in, const List& list) {
    expect_value(in, static_cast<u32>(list.size()));
}

// The blob must describe exactly this configuration; nothing of it is taken from the blob.
void expect_manifest(Reader& in, const GbaSessionConfig& config) {
    expect_value(in, kMagic);
    expect_value(in, kVersion);
    expect_count(in, config.machines);
    for (const GbaMachineDescriptor& m : config.machines) {
        expect_value(in, m.machine_id);
        in.text_identity(m.program_identity);
        in.text_identity(m.cartridge_identity);
        expect_value(in, m.boot_source);
    }
    expect_count(in, config.seats);
    for (u32 id : config.seats) expect_value(in, id);
    expect_count(in, config.links);
    for (const GbaLinkGroup& link : config.links) {
        expect_value(in, link.medium);
        expect_count(in, link.machine_ids);
        for (u32 id : link.machine_ids) expect_value(in, id);
    }
}

// A reader that also hands out bounded byte strings in place, without copying them.
class BlobReader {
public:
    explicit BlobReader(std::span<const u8> blob) : blob_(blob), in_(blob.data(), blob.size()) {}

    Reader& archive() { return in_; }
    std::size_t remaining() const { return blob_.size() - offset(); }

    std::span<const u8> bytes(u32 bound) {
        const u32 count = read<u32>(in_);
        if (count > bound) fail("state vector exceeds bound");
        if (count > remaining()) fail("truncated state vector");
        const std::span<const u8> out = blob_.subspan(offset(), count);
        base_ = offset() + count;
        in_ = Reader(blob_.data() + base_, blob_.size() - base_);
        return out;
    }

private:
    std::size_t offset() const { return base_ + in_.consumed(); }

    std::span<const u8> blob_;
    Reader in_;
    std::size_t base_ = 0;
};

}  // namespace

std::vector<u8> GbaMultiplayerSession::save_state(GbaSessionStateLayout* layout) const {
    std::vector<u8> blob;
    // Sized as the last blob: one allocation instead of a copy at every doubling.
    blob.reserve(last_blob_bytes_.load(std::memory_order_relaxed));
    save_state_into(blob, layout);
    return blob;
}

void GbaMultiplayerSession::save_state_into(std::vector<u8>& blob, GbaSessionStateLayout* layout) const {
    write_state(blob, layout, false);
}

u32 GbaMultiplayerSession::save_state_and_digest_into(std::vector<u8>& blob, GbaSessionStateLayout* layout) const {
    return write_state(blob, layout, true);
}

u32 GbaMultiplayerSession::write_state(std::vector<u8>& blob, GbaSessionStateLayout* layout, bool digest) const {
    if (runtime_has_resumable_context()) throw std::logic_error("snapshot inside native dispatch");
    SectionWriter out(std::move(blob));
    std::optional<DigestBehind> behind;
    if (digest) behind.emplace(out);
    write_manifest(out.archive, config_, clock_);
    GbaSessionStateLayout at;
    at.first_machine_offset = out.archive.bytes().size();
    for (const auto& instance : instances_) {
        write_console(out, *instance);
        if (instance == instances_.front()) at.other_machines_offset = out.archive.bytes().size();
    }
    at.medium_offset = out.archive.bytes().size();
    out.archive.vector(medium_state(), kMediumBound);
    blob = out.finish();
    last_blob_bytes_.store(blob.size(), std::memory_order_relaxed);
    if (layout != nullptr) *layout = at;
    return behind ? behind->finish(blob) : 0;
}

GbaSessionDigestParts GbaMultiplayerSession::state_hash_parts() const {
    SectionWriter first, others, rest;
    write_manifest(rest.archive, config_, clock_);
    for (const auto& instance : instances_) write_console(instance == instances_.front() ? first : others, *instance);
    rest.archive.vector(medium_state(), kMediumBound);
    return {session_digest(first.finish()), session_digest(others.finish()), session_digest(rest.finish())};
}

u32 GbaMultiplayerSession::state_digest(std::span<const u8> bytes) { return session_digest(bytes); }

u32 GbaMultiplayerSession::state_hash() const {
    // One buffer per thread, kept between calls: a digest every tick allocates nothing and
    // faults in no fresh pages.
    thread_local std::vector<u8> scratch;
    return save_state_and_digest_into(scratch);
}

GbaSessionDigestParts GbaMultiplayerSession::state_hash_parts(std::span<const u8> blob,
                                                              const GbaSessionStateLayout& layout) {
    return session_digest_parts(blob, layout);
}

const gba::GbaCartridgeScan& GbaMultiplayerSession::cartridge_scan_of(GbaInstance& instance) {
    gba::GbaBus& bus = *instance.bus;
    if (kept_cartridge_.rom != bus.rom_data || kept_cartridge_.size != bus.rom_size) {
        // The console's own detection answers from its cache when its image came with a digest.
        kept_cartridge_.scan = bus.scan_cartridge(bus.rom_data, bus.rom_size, bus.rom_digest);
        kept_cartridge_.rom = bus.rom_data;
        kept_cartridge_.size = bus.rom_size;
    }
    return kept_cartridge_.scan;
}

std::unique_ptr<GbaMultiplayerSession> GbaMultiplayerSession::take_standby() {
    std::unique_ptr<GbaMultiplayerSession> s = std::move(standby_);
    if (s == nullptr) return std::make_unique<GbaMultiplayerSession>(GbaSessionConfig(config_));
    s->renew();
    return s;
}

void GbaMultiplayerSession::renew() {
    hub_.reset();
    wireless_.reset();
    for (const auto& instance : instances_) instance->renew();
    plug_medium();
    clock_ = 0;
    idle_passes_ = 0;
    counts_ = {};
}

bool GbaMultiplayerSession::load_state(std::span<const u8> blob, std::string* error) {
    if (runtime_has_resumable_context()) {
        if (error != nullptr) *error = "snapshot load inside native dispatch";
        return false;
    }
    std::unique_ptr<GbaMultiplayerSession> fresh;
    try {
        BlobReader in(blob);
        expect_manifest(in.archive(), config_);
        fresh = take_standby();
        in.archive().value(fresh->clock_);
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            GbaInstance& c = *instances_[i];
            GbaInstance& f = *fresh->instances_[i];
            f.bus->bios = c.bus->bios;
            if (c.bus->rom_data != nullptr)
                f.bus->set_rom(c.bus->rom_data, c.bus->rom_size, c.bus->rom_digest, cartridge_scan_of(c));
            // The record overwrites the guest part; hooks and counters stay the running console's.
            f.context = c.context;
            f.thumb_override_slice_safe = c.thumb_override_slice_safe;
            execution_state(in.archive(), f.context);
            in.archive().value(f.timing.cycles);
            in.archive().value(f.timing.vblank_starts);
            in.archive().value(f.timing.cycle_discount_shift);
            in.archive().value(f.timing.cycle_discount_carry);
            if (!gba::load_device_state(*f.bus, *f.ppu, in.bytes(kDeviceStateBound))) fail("invalid GBA device state");
            f.ppu->set_rasterization_enabled(c.ppu->rasterization_enabled);
            if (!f.bus->io.halted && f.timing.cycles < fresh->clock_) fail("CPU is behind session timeline");
        }
        const std::span<const u8> medium = in.bytes(kMediumBound);
        if (in.remaining() != 0) fail("invalid session link state");
        std::string ignored;
        const bool loaded = fresh->wireless_ != nullptr ? fresh->wireless_->load_state(medium, &ignored)
                                                        : fresh->hub_->load_state(medium, &ignored);
        if (!loaded) fail("invalid session link state");
        const u64 ports = config_.links.front().machine_ids.size();
        for (u64 i = 0; i < ports; ++i) {
            const u64 cycle = fresh->wireless_ != nullptr ? fresh->wireless_->cycle(i) : fresh->hub_->cycle(i);
            if (cycle != fresh->clock_) fail("link and session clocks differ");
        }
        for (std::size_t i = 0; i < instances_.size(); ++i)
            std::swap(instances_[i]->ppu->presentation_observer, fresh->instances_[i]->ppu->presentation_observer);
        std::swap(instances_, fresh->instances_);
        std::swap(hub_, fresh->hub_);
        std::swap(wireless_, fresh->wireless_);
        clock_ = fresh->clock_;
        for (const auto& instance : instances_)
            if (instance->ppu->presentation_observer != nullptr) instance->ppu->presentation_observer->restored();
        standby_ = std::move(fresh);  // the replaced consoles and medium
        return true;
    } catch (const std::exception& e) {
        if (fresh != nullptr) standby_ = std::move(fresh);
        if (error != nullptr) *error = e.what();
        return false;
    }
}

}  // namespace vantle
