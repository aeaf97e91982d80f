// The link cable's state record "GLNK" (version 2): the transfer in flight and one record per
// port. A load checks the whole blob against itself and the current wiring before it changes
// anything.
#include <algorithm>
#include <cstring>

#include "common/snapshot_stream.h"
#include "gba/link_hub.h"

namespace gba {

namespace {

constexpr u32 kVersion = 2;
constexpr char kMagic[4] = {'G', 'L', 'N', 'K'};
constexpr u16 kStart = 1u << 7;
constexpr u16 kLength32 = 1u << 12;
constexpr u16 kMultiMode = 1u << 13;
constexpr u16 kModeBits = 0x3000;
constexpr u16 kRcntGeneral = 1u << 15;

struct BlobPort {
    u8 plugged = 0;
    GbaLinkHub::Port regs;
};

bool in_multiplayer_mode(const GbaLinkHub::Port& p) {
    return (p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kModeBits) == kMultiMode;
}

}  // namespace

std::vector<u8> GbaLinkHub::save_state() const {
    vantle::debug::SnapshotWriter w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kVersion);
    w.u32(static_cast<u32>(port_count_));
    w.u8(transfer_active_);
    w.u64(transfer_end_);
    w.u8(normal_width_);
    w.u8(normal_participants_);
    w.u64(transfer_start_);
    for (u32 v : normal_data_) w.u32(v);
    for (u16 v : multi_data_) w.u16(v);
    for (u64 i = 0; i < port_count_; ++i) {
        const Port& p = ports_[i];
        w.u8(endpoints_[i]->plugged() ? 1 : 0);
        w.u64(p.clock);
        w.u16(p.siocnt);
        w.u16(p.rcnt);
        w.u16(p.send);
        for (u16 v : p.data) w.u16(v);
    }
    return std::move(w.data);
}

bool GbaLinkHub::load_state(std::span<const u8> blob, std::string* error) {
    const auto refuse = [error] {
        if (error != nullptr) *error = "invalid cable snapshot or wiring mismatch";
        return false;
    };
    if (blob.size() != blob_size(port_count_)) return refuse();
    vantle::debug::SnapshotReader r(blob.data(), blob.size());
    char magic[4];
    r.bytes(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof magic) != 0 || r.u32() != kVersion || r.u32() != port_count_) return refuse();

    const u8 active = r.u8();
    const u64 end = r.u64();
    const u8 width = r.u8();
    const u8 participants = r.u8();
    const u64 start = r.u64();
    u32 normal_data[4];
    for (u32& v : normal_data) v = r.u32();
    u16 multi_data[4];
    for (u16& v : multi_data) v = r.u16();
    BlobPort ports[kMaxPorts];
    // The constructor bounds the count; the bound is repeated for the compiler's sake.
    for (u64 i = 0; i < port_count_ && i < kMaxPorts; ++i) {
        BlobPort& b = ports[i];
        b.plugged = r.u8();
        b.regs.clock = r.u64();
        b.regs.siocnt = r.u16();
        b.regs.rcnt = r.u16();
        b.regs.send = r.u16();
        for (u16& v : b.regs.data) v = r.u16();
    }
    if (!r.ok || r.remaining() != 0) return refuse();

    if (width == 0) {
        if (participants != 0 || start != 0 || std::any_of(std::begin(normal_data), std::end(normal_data), [](u32 v) {
                return v != 0;
            }))
            return refuse();
    } else if (width == 8 || width == 32) {
        const u32 span_short = 8u * width;
        const u32 span_long = 64u * width;
        if (active != 1 || participants == 0 || (participants >> port_count_) != 0 || end <= start ||
            (end - start != span_short && end - start != span_long))
            return refuse();
    } else {
        return refuse();
    }

    if (active > 1 || (active == 0 && end != 0) || (active == 1 && end == 0)) return refuse();
    bool all_at_end = true;
    for (u64 i = 0; i < port_count_; ++i) {
        const BlobPort& b = ports[i];
        if (b.plugged != (endpoints_[i]->plugged() ? 1 : 0)) return refuse();
        if (b.regs.clock != end) all_at_end = false;
        if (active == 0) continue;
        if (b.regs.clock > end) return refuse();
        if (width == 0) {
            if (b.plugged == 0 || !in_multiplayer_mode(b.regs)) return refuse();
        } else if ((participants >> i & 1u) != 0) {
            const u16 c = b.regs.siocnt;
            if (b.plugged == 0 || b.regs.clock < start || (b.regs.rcnt & kRcntGeneral) != 0 || (c & kMultiMode) != 0 ||
                (c & kStart) == 0 || ((c & kLength32) != 0) != (width == 32))
                return refuse();
        }
    }
    // A transfer whose every port reached its end would already have completed.
    if (active == 1 && all_at_end) return refuse();

    transfer_active_ = active;
    transfer_end_ = end;
    normal_width_ = width;
    normal_participants_ = participants;
    transfer_start_ = start;
    std::copy(std::begin(normal_data), std::end(normal_data), normal_data_);
    std::copy(std::begin(multi_data), std::end(multi_data), multi_data_);
    for (u64 i = 0; i < port_count_; ++i) ports_[i] = ports[i].regs;
    return true;
}

}  // namespace gba
