// The link cable's registers, transfers and clocks. The serial registers of every port are
// kept here while the endpoint is plugged; a console's reads see its port's copy with the
// status bits the cable computes.
#include "gba/link_hub.h"

#include "gba/serial_registers.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace gba {

namespace {

using namespace serial;

constexpr u64 kNoTransferCycle = 0;
constexpr u64 kMaxCycle = ~u64{0};

// Multi-player transfer cycles by baud index, for two, three and four ports.
constexpr u32 kTransferCycles[4][3] = {
    {63427, 94884, 125829},
    {16241, 24104, 31457},
    {10998, 16241, 20972},
    {5755, 8376, 10486},
};

// Normal-mode transfer cycles by (32-bit ? 2 : 0) + (2 MHz ? 1 : 0).
constexpr u32 kNormalCycles[4] = {512, 64, 2048, 256};

u16 merge(u16 old, u16 value, u16 mask) { return static_cast<u16>((old & ~mask) | (value & mask)); }

}  // namespace

u32 GbaLinkHub::multiplayer_transfer_cycles(u32 baud, u64 ports) {
    return kTransferCycles[baud & 3][std::clamp<u64>(ports, 2, 4) - 2];
}

GbaLinkHub::GbaLinkHub(u64 ports) : port_count_(ports) {
    if (ports < 2 || ports > kMaxPorts) throw std::invalid_argument("GBA cable requires two to four ports");
    reset_transfer();
    for (u64 i = 0; i < port_count_; ++i) endpoints_[i] = std::make_unique<Endpoint>(*this, i);
}

GbaLinkHub::~GbaLinkHub() {
    destroying_ = 1;
    for (u64 i = port_count_; i-- > 0;) endpoints_[i].reset();
}

GbaLinkHub::Endpoint& GbaLinkHub::endpoint(u64 i) {
    if (i >= port_count_) throw std::out_of_range("GBA cable port");
    return *endpoints_[i];
}

u64 GbaLinkHub::cycle(u64 i) const {
    if (i >= port_count_) throw std::out_of_range("GBA cable port");
    return ports_[i].clock;
}

const GbaLinkHub::Port& GbaLinkHub::port(u64 i) const {
    if (i >= port_count_) throw std::out_of_range("GBA cable port");
    return ports_[i];
}

bool GbaLinkHub::all_clocks_at(u64 cycle) const {
    for (u64 i = 0; i < port_count_; ++i)
        if (ports_[i].clock != cycle) return false;
    return true;
}

bool GbaLinkHub::synchronized() const { return all_clocks_at(ports_[0].clock); }

bool GbaLinkHub::multiplayer(u64 i) const {
    const Port& p = ports_[i];
    return (p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kModeBits) == kMultiMode;
}

bool GbaLinkHub::normal(u64 i) const {
    const Port& p = ports_[i];
    return (p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kMultiMode) == 0;
}

bool GbaLinkHub::ready() const {
    for (u64 i = 0; i < port_count_; ++i)
        if (!endpoints_[i]->plugged() || !multiplayer(i)) return false;
    return true;
}

u32 GbaLinkHub::safe_lookahead(u32 budget) const {
    for (u64 i = 0; i < port_count_; ++i)
        if (!multiplayer(i)) return std::min<u32>(budget, 63);
    // A slice must stop short of the transfer's end, but a short transfer never cuts a slice
    // below the scheduler's own length.
    const u32 t = multiplayer_transfer_cycles(ports_[0].siocnt & 3u, port_count_);
    return std::max<u32>(std::min<u32>(budget, t - 1), 63);
}

void GbaLinkHub::reset_transfer() {
    transfer_active_ = 0;
    normal_width_ = 0;
    normal_participants_ = 0;
    transfer_start_ = 0;
    transfer_end_ = kNoTransferCycle;
    std::fill(std::begin(multi_data_), std::end(multi_data_), u16{0xFFFF});
    std::fill(std::begin(normal_data_), std::end(normal_data_), u32{0});
}

void GbaLinkHub::clear_participant_starts() {
    if (!normal_pending()) return;
    for (u64 i = 0; i < port_count_; ++i)
        if (participant(i)) ports_[i].siocnt = static_cast<u16>(ports_[i].siocnt & ~kStart);
}

void GbaLinkHub::cancel() {
    clear_participant_starts();
    reset_transfer();
}

void GbaLinkHub::start() {
    if (!ready()) return;
    const u32 t = multiplayer_transfer_cycles(ports_[0].siocnt & 3u, port_count_);
    if (ports_[0].clock > kMaxCycle - t) throw std::overflow_error("GBA cable cycle overflow");
    std::fill(std::begin(multi_data_), std::end(multi_data_), u16{0xFFFF});
    for (u64 i = 0; i < port_count_; ++i) {
        std::fill(std::begin(ports_[i].data), std::end(ports_[i].data), u16{0xFFFF});
        multi_data_[i] = ports_[i].send;
    }
    transfer_end_ = ports_[0].clock + t;
    transfer_active_ = 1;
}

void GbaLinkHub::start_normal(u64 port) {
    if (port_count_ >= 2 && !synchronized())
        throw std::logic_error("normal serial start requires a session rendezvous");
    if (port != 0) return;
    const u16 siocnt = ports_[0].siocnt;
    const bool wide = (siocnt & kLength32) != 0;
    const u8 width = wide ? 32 : 8;
    const u32 duration = kNormalCycles[(wide ? 2 : 0) + ((siocnt >> 1) & 1u)];
    const u64 now = ports_[0].clock;
    if (transfer_active_ != 0) {
        if (normal_width_ != 0 && participant(0)) return;
        if (normal_width_ == width && transfer_start_ == now && transfer_end_ - transfer_start_ == duration) {
            normal_participants_ = static_cast<u8>(normal_participants_ | 1u);
            return;
        }
        throw std::logic_error("conflicting serial clock drivers");
    }
    if (now > kMaxCycle - duration) throw std::overflow_error("normal serial cycle overflow");
    normal_width_ = width;
    normal_participants_ = 0;
    for (u64 i = 0; i < port_count_; ++i) {
        const Port& p = ports_[i];
        const bool joins = endpoints_[i]->plugged() && (p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kMultiMode) == 0 &&
                           ((p.siocnt & kLength32) != 0) == wide;
        if (!joins) {
            normal_data_[i] = 0xFFFFFFFFu;
            continue;
        }
        normal_data_[i] = wide ? (u32{p.data[0]} | (u32{p.data[1]} << 16)) : (p.send & 0xFFu);
        if ((p.siocnt & kStart) != 0) normal_participants_ = static_cast<u8>(normal_participants_ | (1u << i));
    }
    transfer_start_ = now;
    transfer_end_ = now + duration;
    transfer_active_ = 1;
}

void GbaLinkHub::complete_transfer() {
    transfer_active_ = 0;
    if (normal_width_ != 0) {
        for (u64 i = 0; i < port_count_; ++i) {
            if (!participant(i)) continue;
            // Each console shifts in what the one before it shifted out; the parent's input
            // line is not driven.
            const u32 received = i > 0 && participant(i - 1) ? normal_data_[i - 1] : 0xFFFFFFFFu;
            Port& p = ports_[i];
            if (normal_width_ == 8) {
                p.send = static_cast<u16>((p.send & 0xFF00u) | (received & 0xFFu));
            } else {
                p.data[0] = static_cast<u16>(received);
                p.data[1] = static_cast<u16>(received >> 16);
            }
            p.siocnt = static_cast<u16>(p.siocnt & ~kStart);
            endpoints_[i]->complete();
        }
    } else {
        for (u64 i = 0; i < port_count_; ++i) std::copy(std::begin(multi_data_), std::end(multi_data_), ports_[i].data);
        for (u64 i = 0; i < port_count_; ++i) endpoints_[i]->complete();
    }
    reset_transfer();
}

void GbaLinkHub::complete_if_ready() {
    if (transfer_active_ != 0 && all_clocks_at(transfer_end_)) complete_transfer();
}

// ---- endpoint ----

void GbaLinkHub::Endpoint::complete() {
    if ((hub_.ports_[index_].siocnt & kIrqEnable) != 0) request_irq();
}

u16 GbaLinkHub::Endpoint::read16(u32 offset) const {
    const GbaLinkHub& h = hub_;
    const Port& p = h.ports_[index_];
    if (offset >= kSiomulti0 && offset <= kSiomulti3) {
        if ((offset & 1u) != 0) return 0;
        return p.data[(offset - kSiomulti0) / 2];
    }
    if (offset == kSiomltSend) return p.send;
    if (offset == kSiocnt) {
        if ((p.rcnt & kRcntGeneral) != 0) return p.siocnt;
        if ((p.siocnt & kMultiMode) == 0) {
            // SI is the SO of the console before this one; the parent's SI reads high.
            const bool si_low =
                index_ != 0 && plugged() && (h.ports_[index_ - 1].siocnt & (1u << 3)) == 0;
            return static_cast<u16>((p.siocnt & 0x508Bu) | (si_low ? 0u : 1u << 2));
        }
        if ((p.siocnt & kModeBits) == kModeBits) return p.siocnt;
        u16 v = static_cast<u16>(p.siocnt & 0x7003u);
        if (index_ != 0) v |= 1u << 2;
        if (h.ready()) v |= 1u << 3;
        v |= static_cast<u16>(index_ << 4);
        if (h.transfer_active_ != 0 && h.normal_width_ == 0) v |= kStart;
        return v;
    }
    if (offset == kRcnt) {
        if ((p.rcnt & kRcntGeneral) != 0 || !h.multiplayer(index_)) return p.rcnt;
        u16 v = static_cast<u16>(p.rcnt & 0xC1F0u);
        if (h.transfer_active_ == 0) v |= 1u << 0;
        if (h.ready()) v |= 1u << 1;
        if (index_ != 0) v |= 1u << 2;
        return v;
    }
    return 0;
}

void GbaLinkHub::Endpoint::write16(u32 offset, u16 value, u16 mask) {
    GbaLinkHub& h = hub_;
    Port& p = h.ports_[index_];
    switch (offset) {
        case kSiomltSend: p.send = merge(p.send, value, mask); return;
        case kSiomulti0:
        case kSiomulti1:
            // Only SIODATA32 is writable: the multi-player words are the cable's.
            if ((p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kModeBits) == kLength32)
                p.data[(offset - kSiomulti0) / 2] = merge(p.data[(offset - kSiomulti0) / 2], value, mask);
            return;
        case kRcnt: {
            const u16 old = p.rcnt;
            p.rcnt = merge(old, value, mask);
            if (((old ^ p.rcnt) & kRcntModeBits) == 0) return;
            const u16 now = p.rcnt;
            h.cancel();
            p.rcnt = now;
            return;
        }
        case kSiocnt: write_siocnt(value, mask); return;
        default: return;
    }
}

void GbaLinkHub::Endpoint::write_siocnt(u16 value, u16 mask) {
    GbaLinkHub& h = hub_;
    Port& p = h.ports_[index_];
    const u16 before = p.siocnt;
    const u16 now = merge(before, value, mask);
    const bool start_written = (value & mask & kStart) != 0;
    p.siocnt = now;
    if (((before ^ now) & kModeBits) != 0) {
        h.cancel();
        p.siocnt = now;
    } else if (h.normal_pending() && h.participant(index_) && (now & kStart) == 0) {
        h.cancel();
    }
    if ((p.rcnt & kRcntGeneral) != 0) return;
    if ((p.siocnt & kMultiMode) == 0) {
        if (start_written && (p.siocnt & kInternalClock) != 0) h.start_normal(index_);
        return;
    }
    if ((p.siocnt & kModeBits) == kModeBits) {
        if (!start_written) return;
        char text[100];
        std::snprintf(text, sizeof text, "unqualified serial start: SIOCNT=%04x RCNT=%04x", p.siocnt, p.rcnt);
        throw std::logic_error(text);
    }
    // Start, busy, id and error bits are computed on read.
    p.siocnt = static_cast<u16>(p.siocnt & 0x7003u);
    if (index_ != 0 || !start_written || h.transfer_active_ != 0) return;
    if (!h.synchronized()) {
        p.siocnt = before;
        throw std::logic_error("SIO start requires a session rendezvous");
    }
    h.start();
}

void GbaLinkHub::Endpoint::clock_overflow() { throw std::overflow_error("GBA serial cycle overflow"); }

// Out of the tick: most ticks find no transfer and need none of the completion's registers.
void GbaLinkHub::Endpoint::advance_in_transfer(u64 next) {
    GbaLinkHub& h = hub_;
    if (next > h.transfer_end_) throw std::logic_error("GBA crossed an unprocessed cable event");
    h.ports_[index_].clock = next;
    h.complete_if_ready();
}

u32 GbaLinkHub::Endpoint::cycles_until_event() const {
    if (hub_.transfer_active_ == 0) return kNoEvent;
    return static_cast<u32>(hub_.transfer_end_ - hub_.ports_[index_].clock);
}

void GbaLinkHub::Endpoint::connection_changed() {
    if (hub_.destroying_ != 0) return;
    hub_.cancel();
}

}  // namespace gba
