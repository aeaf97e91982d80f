// The clock's state record, 42 bytes inside the bus record, little-endian:
//   0 enabled u8 | 1 last_sck u8 | 2 last_cs u8 | 3 sio_out u8 | 4 transfer_state (low 8 bits) u8
//   5 command u8 | 6 bit_index u8 | 7 byte_index u64 | 15 data_length u64 | 23 data 7 bytes
//   30 reg u8 | 31 command_msb_first u8 | 32 status u8 | 33 clock reading at saving s64 | 41 seeded u8
// A load resumes the clock at the saved reading; the time between saving and loading does not
// count. The emulated clock, its cycle count, the replay override, the epoch and the trace
// switch are not recorded and keep their values.
#include <algorithm>

#include "common/snapshot_stream.h"
#include "gba/rtc.h"

namespace gba {

void GbaRtc::serialize(vantle::debug::SnapshotWriter& w) const {
    w.u8(enabled ? 1 : 0);
    w.u8(last_sck ? 1 : 0);
    w.u8(last_cs ? 1 : 0);
    w.u8(sio_out != 0 ? 1 : 0);
    w.u8(static_cast<u8>(transfer_state));
    w.u8(command);
    w.u8(bit_index);
    w.u64(byte_index);
    w.u64(data_length);
    w.bytes(data, sizeof data);
    w.u8(reg);
    w.u8(command_msb_first ? 1 : 0);
    w.u8(status);
    w.u64(static_cast<u64>(current_seconds()));
    w.u8(seeded ? 1 : 0);
}

void GbaRtc::deserialize(vantle::debug::SnapshotReader& r) {
    GbaRtc next = *this;
    next.enabled = r.u8() != 0;
    next.last_sck = r.u8() != 0;
    next.last_cs = r.u8() != 0;
    next.sio_out = r.u8() != 0 ? 1 : 0;
    next.transfer_state = r.u8();
    next.command = r.u8();
    next.bit_index = r.u8();
    next.byte_index = std::min<u64>(r.u64(), 7);
    next.data_length = std::min<u64>(r.u64(), 7);
    r.bytes(next.data, sizeof next.data);
    next.reg = r.u8();
    next.command_msb_first = r.u8() != 0;
    next.status = r.u8();
    const s64 reading = static_cast<s64>(r.u64());
    next.seeded = r.u8() != 0;
    if (!r.ok) return;
    // Only a damaged record holds these; a shift by such a bit position must never happen.
    if (next.transfer_state > kReceiving || next.bit_index > 7) {
        next.transfer_state = kIdle;
        next.bit_index = 0;
    }
    // On the emulated clock the counted cycles stay in the reading, so the base leaves them out:
    // the first reading after the load is the saved one.
    const s64 counted = next.emulated_clock ? static_cast<s64>(next.emulated_cycles >> 24) : 0;
    next.base_seconds = reading - counted;
    next.offset_seconds = 0;
    next.steady_seconds_at_seed = steady_seconds();
    *this = next;
}

}  // namespace gba
