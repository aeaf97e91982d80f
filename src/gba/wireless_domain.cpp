// The wireless adapters' serial registers, transfers, events and associations. A transfer
// armed by one adapter completes, and a parent's delivery or a wait's time-out fires, only
// once the slowest plugged adapter's clock has reached it, so every console sees it at the
// same session time.
#include "gba/wireless_domain.h"

#include "gba/serial_registers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace gba {

namespace {

using namespace serial;

constexpr u32 kSiodataLow = kSiodata32;
constexpr u32 kSiodataHigh = kSiodata32 + 2;
constexpr u16 kNormal32 = kLength32;  // mode bits of normal 32-bit transfers
constexpr u16 kSiocntUnstored = kSi | 0x8000;

// General-purpose mode with SD and SC as outputs: raising SC is the adapter's reset line.
constexpr u16 kRcntResetLine = kRcntGeneral | (1u << 5) | (1u << 1);
constexpr u16 kRcntSc = 1u << 1;

// Both lengths cover one 32-bit word at 8 or 64 cycles per bit: 32 x 8 = 256 and 32 x 64 = 2048.
constexpr u64 kFastTransferCycles = 256;
constexpr u64 kSlowTransferCycles = 2048;
constexpr u64 kFrameCycles = 280896;
constexpr u32 kIdleWord = 0x80000000u;
constexpr u32 kProtocolHigh = 0x9966;

constexpr u16 kLoginStart = 0x494E;
constexpr u16 kLoginSteps[4] = {0x544E, 0x4E45, 0x4F44, 0x8001};

u16 merge(u16 old, u16 value, u16 mask) { return static_cast<u16>((old & ~mask) | (value & mask)); }

bool normal32(u16 siocnt) { return (siocnt & kModeBits) == kNormal32; }

}  // namespace

// ---- endpoint ----

u16 GbaWirelessDomain::Endpoint::read16(u32 offset) const {
    const Port& p = domain_.ports_[index_];
    switch (offset) {
    case kSiodataLow: return static_cast<u16>(p.data);
    case kSiodataHigh: return static_cast<u16>(p.data >> 16);
    case kSiocnt: {
        // SI is computed at read time from bits 0 and 3 of the stored control word: it reads 1
        // when they differ and 0 when they match. With bit 0 set and bit 3 clear, for example, it
        // reads 1.
        const u16 si = static_cast<u16>(((p.siocnt ^ (p.siocnt >> 3)) & 1u) << 2);
        return static_cast<u16>((p.siocnt & ~kSi) | si);
    }
    case kRcnt: return p.rcnt;
    default: return 0;
    }
}

void GbaWirelessDomain::Endpoint::write16(u32 offset, u16 value, u16 mask) {
    Port& p = domain_.ports_[index_];
    switch (offset) {
    // A 16-bit write replaces half of the data word. A transfer already armed sends the copy that
    // arm() latched, so this write doesn't alter it.
    case kSiodataLow: p.data = (p.data & 0xFFFF0000u) | merge(static_cast<u16>(p.data), value, mask); break;
    case kSiodataHigh:
        p.data = (p.data & 0xFFFFu) | (u32{merge(static_cast<u16>(p.data >> 16), value, mask)} << 16);
        break;
    case kRcnt: domain_.write_rcnt(index_, merge(p.rcnt, value, mask)); break;
    case kSiocnt: domain_.write_siocnt(index_, merge(p.siocnt, value, mask)); break;
    default: break;
    }
}

// Moving one clock can raise the minimum over all plugged adapters, so pump() looks at every port
// here, not just this one. The overflow check comes before the addition, so a refused tick leaves
// the clock as it was.
void GbaWirelessDomain::Endpoint::tick(u32 cycles) {
    Port& p = domain_.ports_[index_];
    if (p.clock > std::numeric_limits<u64>::max() - cycles) throw std::overflow_error("RFU cycle overflow");
    p.clock += cycles;
    domain_.pump();
}

// The deadline is the earliest in the whole domain, not just this adapter's. At clock 1000 with a
// transfer ending at 1256 the result is 256. Zero means this clock has reached a deadline that may
// still be held back by a slower adapter.
u32 GbaWirelessDomain::Endpoint::cycles_until_event() const {
    const u64 clock = domain_.ports_[index_].clock;
    const u64 next = domain_.next_event();
    if (clock >= next) return 0;
    return static_cast<u32>(std::min<u64>(next - clock, kNoEvent));
}

void GbaWirelessDomain::Endpoint::connection_changed() {
    if (!plugged()) domain_.reset(index_);
}

// ---- domain ----

GbaWirelessDomain::Port GbaWirelessDomain::initial_port(u64 index) {
    Port p;
    // The index makes each id distinct: adapter 3 gets 0x6003. load_state() refuses a record whose
    // id differs from this value.
    p.adapter_id = static_cast<u16>(0x6000 + index);
    return p;
}

GbaWirelessDomain::GbaWirelessDomain(u64 adapters) {
    if (adapters < 1 || adapters > kMaxAdapters) throw std::invalid_argument("invalid wireless domain size");
    ports_.reserve(adapters);
    endpoints_.reserve(adapters);
    for (u64 i = 0; i < adapters; ++i) {
        ports_.push_back(initial_port(i));
        endpoints_.push_back(std::make_unique<Endpoint>(*this, i));
    }
}

GbaWirelessDomain::~GbaWirelessDomain() {
    for (auto& e : endpoints_) e.reset();
}

void GbaWirelessDomain::write_rcnt(u64 i, u16 value) {
    const u16 old = ports_[i].rcnt;
    // The reset fires on a rising edge: bit 1 must be clear in the old value and set in the new
    // one, so repeating the same write doesn't reset again. It has to precede the store below,
    // because reset() replaces the whole port, rcnt included.
    if ((value & kRcntResetLine) == kRcntResetLine && (old & kRcntSc) == 0) reset(i);
    Port& p = ports_[i];
    p.rcnt = value;
    if ((value & kRcntGeneral) != 0) {
        p.siocnt = static_cast<u16>(p.siocnt & ~kStart);
        p.armed = false;
    }
}

// Leaving normal 32-bit mode or clearing Start cancels a transfer in progress. On the external
// clock Start may stay set with nothing armed; a later event then arms the port through notify()
// or the time-out in pump().
void GbaWirelessDomain::write_siocnt(u64 i, u16 value) {
    Port& p = ports_[i];
    const u16 old = p.siocnt;
    p.siocnt = static_cast<u16>(value & ~kSiocntUnstored);
    if ((p.rcnt & kRcntGeneral) != 0 || !normal32(p.siocnt)) {
        p.armed = false;
        p.siocnt = static_cast<u16>(p.siocnt & ~kStart);
    } else if ((p.siocnt & kStart) == 0) {
        p.armed = false;
    } else if (!p.armed || (old & kInternalClock) == 0) {
        // arm() returns at once for a port that is already armed, so rewriting the control word
        // mid-transfer keeps the latched word and the end time.
        arm(i);
    }
}

// Start and the event can come in either order, so this is called from both sides and does nothing
// until all conditions hold. The end time counts from the adapter's own clock: armed at 5000 with
// the fast clock, it ends at 5256.
void GbaWirelessDomain::arm(u64 i) {
    Port& p = ports_[i];
    if ((p.siocnt & kStart) == 0 || p.armed || (p.rcnt & kRcntGeneral) != 0 || !normal32(p.siocnt)) return;
    // On the external clock only an adapter with an event to signal drives the transfer.
    if ((p.siocnt & kInternalClock) == 0 && !(p.waiting && p.event_pending)) return;
    p.armed = true;
    p.latched = p.data;
    p.transfer_end = p.clock + ((p.siocnt & kFastClock) != 0 ? kFastTransferCycles : kSlowTransferCycles);
}

void GbaWirelessDomain::complete(u64 i) {
    // The port still counts as armed during the exchange, so an arm() for it in there has no
    // effect. Start is cleared afterwards, and the console must set it again for the next word.
    const u32 reply = exchange(i, ports_[i].latched);
    Port& p = ports_[i];
    p.armed = false;
    p.data = reply;
    p.siocnt = static_cast<u16>(p.siocnt & ~kStart);
    // The interrupt comes last, when the reply is in the data register and Start reads as clear.
    if ((p.siocnt & kIrqEnable) != 0) endpoints_[i]->request_irq();
}

void GbaWirelessDomain::pump() {
    u64 m = std::numeric_limits<u64>::max();
    bool any = false;
    for (u64 i = 0; i < ports_.size(); ++i) {
        if (!plugged(i)) continue;
        m = std::min(m, ports_[i].clock);
        any = true;
    }
    if (!any) return;
    for (u64 i = 0; i < ports_.size(); ++i) {
        if (!plugged(i)) continue;
        Port& p = ports_[i];
        // With clocks at 1000 and 700, a transfer ending at 800 waits until the slower adapter
        // reaches 800. A transfer armed during this pass ends at least 256 cycles after a clock
        // that is not below m, so it is left for a later pump.
        if (p.armed && p.transfer_end <= m) complete(i);
        if (p.delivery_time != 0 && p.delivery_time <= m) {
            // Cleared before the delivery so that one plan gives one transmit().
            p.delivery_time = 0;
            transmit(i);
        }
        // This check follows the delivery on purpose of order: if both fall due in one pass, the
        // data event queued by transmit() is already pending and the time-out is skipped.
        if (p.waiting && !p.event_pending && p.wait_timeout != 0 && p.wait_timeout <= m) {
            p.event_code = kEventTimeout;
            p.event_pending = true;
            p.event_sent = false;
            arm(i);
        }
    }
}

// The conditions here must match those in pump(); a deadline missing from this list would not be
// announced to the consoles. With nothing planned the result is the largest u64, which
// cycles_until_event() caps at kNoEvent.
u64 GbaWirelessDomain::next_event() const {
    u64 next = std::numeric_limits<u64>::max();
    for (u64 i = 0; i < ports_.size(); ++i) {
        if (!plugged(i)) continue;
        const Port& p = ports_[i];
        if (p.armed) next = std::min(next, p.transfer_end);
        if (p.delivery_time != 0) next = std::min(next, p.delivery_time);
        if (p.waiting && !p.event_pending && p.wait_timeout != 0) next = std::min(next, p.wait_timeout);
    }
    return next;
}

// Each word must carry the complement of the previous word's low half in its high half. After
// 0x494E the console sends 0xB6B1544E: 0xB6B1 is ~0x494E, so step 1 is accepted and the answer is
// 0x544EB6B1. The very first word is answered with 0, as there is no previous one.
u32 GbaWirelessDomain::login(u64 i, u32 word) {
    Port& p = ports_[i];
    const u16 h = static_cast<u16>(word);
    const u16 expected_high = static_cast<u16>(~p.login_last);
    u32 answer = p.login_seen ? (u32{h} << 16) | expected_high : 0;
    if (h == kLoginStart) {
        p.login_step = 1;
    } else if (const u16* step = std::find(std::begin(kLoginSteps), std::end(kLoginSteps), h);
               step != std::end(kLoginSteps)) {
        const u8 k = static_cast<u8>(step - kLoginSteps + 1);
        // Earlier steps may be repeated, which sets login_step back to the one after them, but
        // none can be skipped. Until kLoginStart has set login_step to 1, no step passes.
        if (k <= p.login_step && (word >> 16) == expected_high) {
            p.login_step = static_cast<u8>(k + 1);
            if (k == 4) p.stage = kStageIdle;
        }
    } else {
        answer = 0;
    }
    p.login_seen = true;
    p.login_last = h;
    return answer;
}

u32 GbaWirelessDomain::exchange(u64 i, u32 word) {
    Port& p = ports_[i];
    // While waiting on the external clock the adapter speaks first. A data event goes out as
    // 0x99660028, and the console's 0x996600A8 ends the wait; another word leaves the event
    // pending.
    if (p.waiting && (p.siocnt & kInternalClock) == 0) {
        if (!p.event_sent) {
            p.event_sent = true;
            return (kProtocolHigh << 16) | p.event_code;
        }
        if (word == ((kProtocolHigh << 16) | static_cast<u32>(p.event_code + 0x80))) {
            p.event_sent = false;
            p.waiting = false;
            p.event_pending = false;
            p.wait_timeout = 0;
            p.stage = kStageIdle;
        }
        return kIdleWord;
    }
    switch (p.stage) {
    case kStageLogin: return login(i, word);
    case kStageIdle:
        if ((word >> 16) == kProtocolHigh) {
            // The header 0x99660117 means command 0x17 with one payload word. The count is masked
            // to 8 bits, so at most 255 words follow, exactly what buffer holds.
            p.command = static_cast<u8>(word);
            p.word_count = static_cast<u16>((word >> 8) & 0xFF);
            p.word_index = 0;
            p.stage = kStagePayload;
            if (p.word_count == 0) command(i);
        }
        return kIdleWord;
    case kStagePayload:
        p.buffer[p.word_index] = word;
        p.word_index = static_cast<u16>(p.word_index + 1);
        if (p.word_index == p.word_count) command(i);
        return kIdleWord;
    case kStageReply: {
        // A reply of two words takes three transfers: the header, buffer[0] and buffer[1]. The
        // third raises word_index to 3, past word_count, and finishes the reply.
        const u32 answer = p.word_index == 0 ? (kProtocolHigh << 16) | (u32{p.word_count} << 8) | p.command
                                             : p.buffer[p.word_index - 1];
        p.word_index = static_cast<u16>(p.word_index + 1);
        if (p.word_index > p.word_count) finish_reply(i);
        return answer;
    }
    default: return kIdleWord;
    }
}

void GbaWirelessDomain::finish_reply(u64 i) {
    Port& p = ports_[i];
    p.stage = kStageIdle;
    if (p.command == 0xBD) {
        p.stage = kStageStopped;
    } else if (p.command == 0xA5 || p.command == 0xA7 || p.command == 0xB7) {
        const u64 frames = p.system_config & 0xFF;
        p.waiting = true;
        // The low byte of system_config counts frames: 6 gives 6 x 280896 = 1685376 cycles from
        // now, and 0 means waiting without a time-out.
        p.wait_timeout = frames == 0 ? 0 : p.clock + frames * kFrameCycles;
    }
}

void GbaWirelessDomain::queue_event(u64 i, u8 event_code) {
    Port& p = ports_[i];
    // There is room for one event. The first stays until the console acknowledges it, and later
    // codes are dropped meanwhile.
    if (p.event_pending) return;
    p.event_code = event_code;
    p.event_pending = true;
    p.event_sent = false;
}

void GbaWirelessDomain::notify(u64 i, u8 event_code) {
    queue_event(i, event_code);
    arm(i);
}

void GbaWirelessDomain::transmit(u64 i) {
    Port& p = ports_[i];
    if (!p.host_active) return;
    for (u64 k = 0; k < 4; ++k) {
        if (p.children[k] == -1) continue;
        const u64 c = static_cast<u64>(p.children[k]);
        Port& child = ports_[c];
        // An empty send gives the children no data and no event, yet their own pending data is
        // still collected below.
        if (p.send_length > 0) {
            child.recv_data = p.send_data;
            child.recv_length = p.send_length;
            notify(c, kEventData);
        }
        if (child.has_send_data) {
            // A child's slot holds 16 bytes, whatever the child's own record says.
            const u8 length = std::min<u8>(child.send_length, 16);
            std::copy_n(child.send_data.begin(), length, p.child_data[k].begin());
            p.child_lengths[k] = length;
            child.has_send_data = false;
        }
    }
    p.has_send_data = false;
    notify(i, kEventData);
}

void GbaWirelessDomain::disconnect(u64 i, u32 slot_mask) {
    Port& p = ports_[i];
    // A child that leaves clears both ends of the link, using parent and slot before they are
    // wiped. The parent gets no event for this, whereas children dropped by the loop below are
    // notified.
    if (p.child() && (slot_mask >> p.slot & 1u) != 0) {
        ports_[static_cast<u64>(p.parent)].children[p.slot] = -1;
        p.parent = -1;
        p.slot = kNoSlot;
        p.has_send_data = false;
    }
    for (u64 k = 0; k < 4; ++k) {
        if ((slot_mask >> k & 1u) == 0 || p.children[k] == -1) continue;
        const u64 c = static_cast<u64>(p.children[k]);
        Port& child = ports_[c];
        child.slot = kNoSlot;
        child.has_send_data = false;
        child.parent = -1;
        p.child_lengths[k] = 0;
        p.children[k] = -1;
        notify(c, kEventDisconnected);
    }
}

void GbaWirelessDomain::reset(u64 i) {
    // The links must be undone while this record still names its partners; otherwise their records
    // would keep pointing at a fresh port.
    disconnect(i, 0xF);
    Port fresh = initial_port(i);
    // The clock survives because pump() waits for the slowest one: a clock put back to 0 would
    // stall every plugged adapter until it caught up.
    fresh.clock = ports_[i].clock;
    ports_[i] = fresh;
}

u8 GbaWirelessDomain::free_slot(u64 i) const {
    const Port& p = ports_[i];
    if (!p.hosting) return kNoSlot;
    // The lowest free slot wins. With max_children 2 and slot 0 taken the result is 1; with both
    // taken it is kNoSlot, even though slots 2 and 3 are empty.
    for (u8 k = 0; k < p.max_children && k < 4; ++k)
        if (p.children[k] == -1) return k;
    return kNoSlot;
}

}  // namespace gba
