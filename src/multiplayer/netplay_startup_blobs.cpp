// "GBSV" uploads and the "GBSA" assembly: written with the untagged record writer, read field by
// field in the order the peers' error texts depend on.
#include "multiplayer/netplay_startup_blobs.h"

#include <cstring>
#include <stdexcept>

#include "gba/simulation_archive.h"

namespace vantle {

namespace {

constexpr u8 kUploadMagic[4] = {'G', 'B', 'S', 'V'};
constexpr u8 kAssemblyMagic[4] = {'G', 'B', 'S', 'A'};
// Written and compared exactly, so peers with different versions refuse each other's blobs.
constexpr u8 kVersion = 2;

// The fixed part is 4 + 1 + 1 + 2 = 8 bytes, with the last three zero, and the identity follows.
// read_header relies on that size.
void write_header(gba::SimulationArchive<false>& out, const u8 (&magic)[4], std::string_view identity) {
    out.region(magic, 4);
    out.value(kVersion);
    out.value(u8{0});
    out.value(u16{0});
    out.text_identity(identity);
}

// Magic, version and identity; the reader is left after the identity.
gba::SimulationArchive<true> read_header(std::span<const u8> blob, const u8 (&magic)[4], std::string_view identity) {
    // The magic is judged as soon as four bytes exist, so a short blob with the wrong magic
    // reports a mismatch, not truncation.
    if (blob.size() < 4) gba::archive_fault("truncated simulation state");
    if (std::memcmp(blob.data(), magic, 4) != 0) gba::archive_fault("simulation state identity mismatch");
    if (blob.size() < 8) gba::archive_fault("truncated simulation state");
    if (blob[4] != kVersion || blob[5] != 0 || blob[6] != 0 || blob[7] != 0)
        gba::archive_fault("simulation state identity mismatch");
    // The reader starts at byte 8, so consumed() leaves out the fixed header and callers add 8 to
    // get a position in the blob.
    gba::SimulationArchive<true> in(blob.data() + 8, blob.size() - 8);
    in.text_identity(identity);
    return in;
}

std::vector<u8> current_save(const gba::GbaSave& save, u8 kind) {
    switch (kind) {
        case 1: return save.flash_bytes();
        case 2: return save.sram_bytes();
        case 3: return save.eeprom_bytes();
        default: return {};
    }
}

// Kind 0 succeeds with nothing to load; the caller has by then required its length to be 0, the
// size of the empty image from current_save.
bool load_save(gba::GbaSave& save, u8 kind, const u8* data, u64 size) {
    switch (kind) {
        case 1: return save.load_flash_bytes(data, size);
        case 2: return save.load_sram_bytes(data, size);
        case 3: return save.load_eeprom_bytes(data, size);
        default: return true;
    }
}

}  // namespace

// The number travels in the upload and is compared on the receiving console, so its values are
// part of the format.
u8 gba_configured_save_kind(const GbaInstance& console) {
    const gba::GbaSave& save = console.bus->save;
    if (save.flash_enabled) return 1;
    if (save.sram_enabled) return 2;
    if (save.eeprom_enabled) return 3;
    return 0;
}

// The field order here is the order gba_apply_startup_upload reads: machine, program, cartridge,
// kind, seed, then the save behind its u32 length.
std::vector<u8> gba_build_startup_upload(std::string_view identity, const GbaInstance& console, u64 seed) {
    const u8 kind = gba_configured_save_kind(console);
    gba::SimulationArchive<false> out;
    write_header(out, kUploadMagic, identity);
    out.value(console.machine_id);
    out.text_identity(console.program_identity);
    out.text_identity(console.cartridge_identity);
    out.value(kind);
    out.value(seed);
    out.vector(current_save(console.bus->save, kind), kStartupSaveBound);
    return out.take();
}

// All fields are checked before the console is touched, so a refused header, length or seed leaves
// its save and clock as they were.
void gba_apply_startup_upload(std::span<const u8> upload, std::string_view identity, GbaInstance& console) {
    gba::SimulationArchive<true> in = read_header(upload, kUploadMagic, identity);
    u32 machine = 0;
    in.value(machine);
    if (machine != console.machine_id) gba::archive_fault("simulation state identity mismatch");
    in.text_identity(console.program_identity);
    in.text_identity(console.cartridge_identity);
    u8 kind = 0;
    u64 seed = 0;
    u32 length = 0;
    in.value(kind);
    in.value(seed);
    in.value(length);
    if (length > kStartupSaveBound) gba::archive_fault("state vector exceeds bound");
    const std::size_t at = 8 + in.consumed();
    // Compares against the bytes that remain instead of adding length to at, which keeps an untrue
    // length from wrapping the sum.
    if (upload.size() - at < length) gba::archive_fault("truncated state vector");
    gba::GbaSave& save = console.bus->save;
    const u8 configured = gba_configured_save_kind(console);
    // The save must fill the rest of the blob exactly and equal the size this console already has.
    // A 32768-byte SRAM image is refused by a console set up for Flash.
    if (upload.size() - at != length || kind != configured || length != current_save(save, configured).size() ||
        seed > kLatestRtcSeed)
        throw std::invalid_argument("peer save/RTC configuration mismatch");
    if (!load_save(save, kind, upload.data() + at, length)) throw std::invalid_argument("invalid peer save image");
    save.dirty = false;
    // Every peer sets this console's clock from the uploaded seed, not from its own time.
    console.bus->rtc.set_emulated_clock(static_cast<s64>(seed), 0);
}

// The index in uploads is the seat, and no seat number is written, so the vector must be complete
// and in seat order.
std::vector<u8> gba_build_startup_assembly(std::string_view identity, const std::vector<std::vector<u8>>& uploads) {
    gba::SimulationArchive<false> out;
    write_header(out, kAssemblyMagic, identity);
    out.value(static_cast<u32>(uploads.size()));
    for (const std::vector<u8>& upload : uploads) out.vector(upload, kStartupUploadBound);
    return out.take();
}

std::vector<std::span<const u8>> gba_read_startup_assembly(std::span<const u8> assembly, std::string_view identity,
                                                           u32 seat_count) {
    gba::SimulationArchive<true> in = read_header(assembly, kAssemblyMagic, identity);
    u32 seats = 0;
    in.value(seats);
    if (seats != seat_count) gba::archive_fault("simulation state identity mismatch");
    std::size_t at = 8 + in.consumed();
    std::vector<std::span<const u8>> entries;
    for (u32 seat = 0; seat < seats; ++seat) {
        if (assembly.size() - at < 4) gba::archive_fault("truncated simulation state");
        const u8* p = assembly.data() + at;
        // Little-endian: bytes 00 08 02 00 give 0x20800, exactly the upload bound, which is still
        // accepted.
        const u32 length = u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
        at += 4;
        if (length > kStartupUploadBound) gba::archive_fault("state vector exceeds bound");
        if (assembly.size() - at < length) gba::archive_fault("truncated state vector");
        // No bytes are copied, so the entries are valid only as long as the assembly's memory.
        entries.push_back(assembly.subspan(at, length));
        at += length;
    }
    // The entries must use up the blob to its last byte.
    if (at != assembly.size()) throw std::runtime_error("trailing startup assembly data");
    return entries;
}

}  // namespace vantle
