// The save memory record (save-state section "SAV0"), 8,258 + B + F + S bytes, little-endian:
//   0     eeprom_enabled u8 | 1 dirty u8 | 2 eeprom_size u64 | 10 eeprom_address_bits u32
//   14    eeprom_block_mask u32 | 18 eeprom image, always 8,192 bytes
//   8210  B = eeprom_bits count u32 | 8214 eeprom_bits, B bytes of 0 or 1
//   +B    eeprom_reading u8 | eeprom_read_address u32 | eeprom_read_count u32
//   8223+B flash_enabled u8 | flash_size u64 | flash_banks u32 | manufacturer u8 | device u8
//          flash_state u8 | flash_id_mode u8 | flash_bank u8 | F = flash length u32 | F bytes
//   8245+B+F sram_enabled u8 | sram_size u64 | S = sram length u32 | S bytes
// Records that end after the EEPROM part or after the flash part are the two short forms: the
// parts they leave out keep their state. change_count is not recorded.
//
// A record is checked whole before any of it is applied: an enabled kind must have a chip
// size with its matching geometry and an image of that size, a kind that is off an empty
// image, and every position and state must lie inside its part. A failed check clears the
// reader's flag and changes nothing; no length is allocated that the payload cannot hold.
#include <utility>

#include "common/snapshot_stream.h"
#include "gba/save.h"

namespace gba {

namespace {

using vantle::debug::SnapshotReader;

// A serial request is at most 2 type bits, 14 address bits, 64 data bits and a stop bit.
constexpr u32 kMaxRequestBits = 81;
constexpr u32 kReadBits = 68;
constexpr u8 kLastFlashState = 7;

struct EepromPart {
    bool enabled = false;
    bool dirty = false;
    u64 size = 0;
    u32 address_bits = 0;
    u32 block_mask = 0;
    std::array<u8, GbaSave::kEepromMaxBytes> image{};
    std::vector<u8> bits;
    bool reading = false;
    u32 read_address = 0;
    u32 read_count = 0;
};

struct FlashPart {
    bool enabled = false;
    u64 size = 0;
    u32 banks = 0;
    u8 manufacturer = 0;
    u8 device = 0;
    u8 state = 0;
    bool id_mode = false;
    u8 bank = 0;
    std::vector<u8> image;
};

struct SramPart {
    bool enabled = false;
    u64 size = 0;
    std::vector<u8> image;
};

// A length-prefixed image; a length the payload cannot hold fails before anything is allocated.
void read_image(SnapshotReader& r, std::vector<u8>& image) {
    const u32 length = r.u32();
    if (!r.ok || length > r.remaining()) {
        r.ok = false;
        return;
    }
    image.resize(length);
    r.bytes(image.data(), length);
}

void write_image(vantle::debug::SnapshotWriter& w, const std::vector<u8>& image) {
    w.u32(static_cast<u32>(image.size()));
    w.bytes(image.data(), image.size());
}

bool eeprom_valid(const EepromPart& e) {
    if (e.size > GbaSave::kEepromMaxBytes || e.address_bits > 14 || e.read_address > GbaSave::kEepromMaxBytes ||
        e.read_count > kReadBits || e.bits.size() > kMaxRequestBits)
        return false;
    for (u8 bit : e.bits) {
        if (bit > 1) return false;
    }
    if (!e.enabled) return true;
    if (e.size == 512) return e.address_bits == 6 && e.block_mask == 63;
    return e.size == GbaSave::kEepromMaxBytes && e.address_bits == 14 && e.block_mask == 1023;
}

bool flash_valid(const FlashPart& f) {
    if (f.banks < 1 || f.banks > 2 || f.bank >= f.banks || f.state > kLastFlashState) return false;
    if (!f.enabled) return f.image.empty();
    return (f.size == GbaSave::kFlashBankBytes || f.size == 2 * GbaSave::kFlashBankBytes) &&
           f.banks == f.size / GbaSave::kFlashBankBytes && f.image.size() == f.size;
}

bool sram_valid(const SramPart& s) {
    if (!s.enabled) return s.image.empty();
    return (s.size == 32768 || s.size == 65536) && s.image.size() == s.size;
}

}  // namespace

void GbaSave::serialize(vantle::debug::SnapshotWriter& w) const {
    w.u8(eeprom_enabled ? 1 : 0);
    w.u8(dirty ? 1 : 0);
    w.u64(eeprom_size);
    w.u32(eeprom_address_bits);
    w.u32(eeprom_block_mask);
    w.bytes(eeprom.data(), eeprom.size());
    write_image(w, eeprom_bits);
    w.u8(eeprom_reading ? 1 : 0);
    w.u32(eeprom_read_address);
    w.u32(eeprom_read_count);

    w.u8(flash_enabled ? 1 : 0);
    w.u64(flash_size);
    w.u32(flash_banks);
    w.u8(flash_manufacturer_id);
    w.u8(flash_device_id);
    w.u8(flash_state);
    w.u8(flash_id_mode ? 1 : 0);
    w.u8(flash_bank);
    write_image(w, flash);

    w.u8(sram_enabled ? 1 : 0);
    w.u64(sram_size);
    write_image(w, sram);
}

void GbaSave::deserialize(vantle::debug::SnapshotReader& r) {
    EepromPart e;
    e.enabled = r.u8() != 0;
    e.dirty = r.u8() != 0;
    e.size = r.u64();
    e.address_bits = r.u32();
    e.block_mask = r.u32();
    r.bytes(e.image.data(), e.image.size());
    read_image(r, e.bits);
    e.reading = r.u8() != 0;
    e.read_address = r.u32();
    e.read_count = r.u32();
    if (!r.ok || !eeprom_valid(e)) {
        r.ok = false;
        return;
    }

    const bool with_flash = r.remaining() > 0;
    FlashPart f{flash_enabled, flash_size, flash_banks, flash_manufacturer_id, flash_device_id, flash_state,
                flash_id_mode, flash_bank, {}};
    if (with_flash) {
        f.enabled = r.u8() != 0;
        f.size = r.u64();
        f.banks = r.u32();
        f.manufacturer = r.u8();
        f.device = r.u8();
        f.state = r.u8();
        f.id_mode = r.u8() != 0;
        f.bank = r.u8();
        read_image(r, f.image);
        if (!r.ok || !flash_valid(f)) {
            r.ok = false;
            return;
        }
    }

    const bool with_sram = with_flash && r.remaining() > 0;
    SramPart s{sram_enabled, sram_size, {}};
    if (with_sram) {
        s.enabled = r.u8() != 0;
        s.size = r.u64();
        read_image(r, s.image);
        if (!r.ok || !sram_valid(s)) {
            r.ok = false;
            return;
        }
    }

    eeprom_enabled = e.enabled;
    dirty = e.dirty;
    eeprom_size = e.size;
    eeprom_address_bits = e.address_bits;
    eeprom_block_mask = e.block_mask;
    eeprom = e.image;
    eeprom_bits = std::move(e.bits);
    eeprom_reading = e.reading;
    eeprom_read_address = e.read_address;
    eeprom_read_count = e.read_count;
    if (with_flash) {
        flash_enabled = f.enabled;
        flash_size = f.size;
        flash_banks = f.banks;
        flash_manufacturer_id = f.manufacturer;
        flash_device_id = f.device;
        flash_state = f.state;
        flash_id_mode = f.id_mode;
        flash_bank = f.bank;
        flash = std::move(f.image);
    }
    if (with_sram) {
        sram_enabled = s.enabled;
        sram_size = s.size;
        sram = std::move(s.image);
    }
}

}  // namespace gba
