// The adapter's command set: each complete command either changes the adapter's association
// and answers reply words, or answers an error (1: not in this state, 2: wrong payload count
// or unknown command). Guest mistakes are answered, never thrown.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "gba/wireless_domain.h"

namespace gba {

namespace {

constexpr u8 kErrorState = 1;
constexpr u8 kErrorCount = 2;
constexpr u8 kErrorReply = 0xEE;
constexpr u8 kReplyBit = 0x80;
constexpr u64 kDeliveryCycles = 4096;
// Measured in the same units as a port's clock; it applies only to ports that still broadcast but
// no longer host.
constexpr u64 kBroadcastLifetime = 0x3000000;
constexpr u32 kBroadcastListBytes = 108;
constexpr u8 kChildSendLimit = 16;
constexpr u8 kParentSendLimit = 87;

struct Reply {
    std::array<u32, 255> words{};
    u16 count = 0;
    u8 error = 0;

    // No bound check here: a handler must stay within the 255 words by itself, as broadcast_list
    // does with its byte limit.
    void push(u32 w) { words[count++] = w; }
    void refuse(u8 code) { error = code; }
};

// Payload words each command takes; -1 for "one or more".
int expected_count(u8 command) {
    // A command missing here counts as taking no payload, so a new one that carries words needs
    // its own case or command() refuses it.
    switch (command) {
    case 0x16: return 6;
    case 0x17:
    case 0x1F:
    case 0x30: return 1;
    case 0x24:
    case 0x25: return -1;
    default: return 0;
    }
}

// Must list the same commands as the cases in run(): command() asks here first, and a code missing
// here is refused before any handler sees it.
bool known(u8 command) {
    switch (command) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
    case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x21: case 0x24: case 0x25: case 0x26: case 0x27: case 0x30: case 0x37: case 0x3D:
        return true;
    default: return false;
    }
}

void pack_bytes(Reply& r, const u8* bytes, u64 count) {
    // The first byte lands in the low bits and a short last word is filled with zeros: bytes 01 02
    // 03 04 05 become 0x04030201 and 0x00000005.
    for (u64 b = 0; b < count; b += 4) {
        u32 w = 0;
        for (u64 k = 0; k < 4 && b + k < count; ++k) w |= u32{bytes[b + k]} << (8 * k);
        r.push(w);
    }
}

}  // namespace

// The command handlers, kept out of the class's header.
struct GbaWirelessDomain::CommandSet {
    // Built afresh for each command. p must be the port at index i of d, since handlers change
    // their own state through p but write links and skip themselves by i.
    GbaWirelessDomain& d;
    u64 i;
    Port& p;

    void children(Reply& r) const {
        for (u32 k = 0; k < 4; ++k)
            if (p.children[k] != -1) r.push((k << 16) | d.ports_[static_cast<u64>(p.children[k])].adapter_id);
    }

    u32 linked_slots() const {
        u32 w = 0;
        // One 0xFF byte per occupied slot, counting the slot this port itself holds as a child:
        // slots 0 and 2 give 0x00FF00FF.
        for (u32 k = 0; k < 4; ++k)
            if (p.children[k] != -1 || (p.child() && p.slot == k)) w |= 0xFFu << (8 * k);
        return w;
    }

    u32 status() const {
        // The order decides the answer when several flags are set: 0x1C leaves host_active alone,
        // so a searching port must be caught before the host test. A child in slot 2 answers
        // 0x05040000 plus its id.
        if (p.child()) return 0x05000000u | (0x10000u << p.slot) | p.adapter_id;
        if (p.searching) return 0x03000000u | p.adapter_id;
        if (p.host_active) return (p.hosting ? 0x02000000u : 0x01000000u) | p.adapter_id;
        return 0;
    }

    void broadcast_list(Reply& r) const {
        for (u64 j = 0; j < d.ports_.size(); ++j) {
            const Port& other = d.ports_[j];
            if (j == i || !d.plugged(j) || !other.broadcasting) continue;
            // Tested before an entry is added, so the last one may pass the limit: at seven words
            // an entry, three make 84 bytes and a fourth still goes in, then 112 stops the loop.
            if (u32{r.count} * 4 > kBroadcastListBytes) break;
            u32 entry;
            if (other.hosting) {
                entry = (u32{d.free_slot(j)} << 16) | other.adapter_id;
            } else {
                // A host that stopped accepting children is still heard for a while.
                if (p.clock > other.broadcast_time && p.clock - other.broadcast_time > kBroadcastLifetime) continue;
                entry = 0xFF0000u | other.adapter_id;
            }
            r.push(entry);
            for (u32 w : other.game_config) r.push(w);
        }
    }

    void connect() {
        const u16 target = static_cast<u16>(p.buffer[0]);
        for (u64 j = 0; j < d.ports_.size(); ++j) {
            Port& host = d.ports_[j];
            if (j == i || !d.plugged(j) || host.adapter_id != target) continue;
            const u8 s = d.free_slot(j);
            // With no free slot, or no plugged port of that id, nothing changes and the command
            // still gets a normal, empty reply; the guest learns the outcome from 0x20 or 0x13.
            if (s == kNoSlot) return;
            p.slot = s;
            p.parent = static_cast<s32>(j);
            p.searching = false;
            p.host_active = false;
            p.hosting = false;
            // Data queued as a parent is not a child's to send.
            p.has_send_data = false;
            p.send_length = 0;
            host.children[s] = static_cast<s32>(i);
            return;
        }
    }

    void queue_data(Reply& r) {
        const u32 w0 = p.buffer[0];
        const bool child = p.child();
        // A child's length sits in the five bits of its own slot, a parent's in the low seven. For
        // slot 1 the shift is 13, so a first word of 0x8000 means 4 bytes.
        const u32 size = child ? (w0 >> (8 + 5 * p.slot)) & 0x1F : w0 & 0x7F;
        if (size > (child ? kChildSendLimit : kParentSendLimit)) return r.refuse(kErrorCount);
        // A first word alone skips the copy: send_data keeps its earlier bytes and only the length
        // is set anew.
        if (p.word_count > 1) {
            // Checked before the first write, so a refused command leaves the queued data intact.
            // Five bytes need two data words, a word_count of 3.
            if (u32{p.word_count - 1u} * 4 < size) return r.refuse(kErrorCount);
            for (u32 b = 0; b < size; ++b) p.send_data[b] = static_cast<u8>(p.buffer[1 + b / 4] >> (8 * (b % 4)));
        }
        p.send_length = static_cast<u8>(size);
        p.has_send_data = true;
        // Only a parent starts the delivery timer; a child's data is just marked as queued.
        if (!child) p.delivery_time = p.clock + kDeliveryCycles;
    }

    void read_data(Reply& r) {
        if (p.child()) {
            if (p.recv_length == 0) return;
            r.push(p.recv_length);
            pack_bytes(r, p.recv_data.data(), p.recv_length);
            // Reading consumes the data: a second read before new data arrives answers no words.
            p.recv_length = 0;
            return;
        }
        u32 header = 0;
        std::array<u8, 64> bytes{};
        u64 count = 0;
        for (u32 k = 0; k < 4; ++k) {
            // Same layout as the lengths children send, with the bytes joined without gaps.
            // Lengths 3 and 2 in slots 0 and 1 give 0x4300, then five bytes in two words. The
            // 64-byte buffer holds four children at kChildSendLimit each.
            header |= u32{p.child_lengths[k]} << (8 + 5 * k);
            std::copy_n(p.child_data[k].begin(), p.child_lengths[k], bytes.begin() + static_cast<long>(count));
            count += p.child_lengths[k];
            p.child_lengths[k] = 0;
        }
        if (header == 0) return;
        r.push(header);
        pack_bytes(r, bytes.data(), count);
    }

    void stop() {
        // Goes further than 0x10, which also drops all links but leaves queued data, the wait
        // flags and the timers as they are.
        d.disconnect(i, 0xF);
        p.waiting = p.event_pending = p.event_sent = false;
        p.host_active = p.hosting = p.searching = p.broadcasting = p.has_send_data = false;
        p.delivery_time = 0;
        p.wait_timeout = 0;
    }

    bool any_child() const {
        return std::any_of(p.children.begin(), p.children.end(), [](s32 c) { return c != -1; });
    }

    void run(u8 c, Reply& r) {
        switch (c) {
        case 0x10:
            d.disconnect(i, 0xF);
            p.host_active = p.hosting = p.searching = p.broadcasting = false;
            break;
        case 0x11: r.push(linked_slots()); break;
        case 0x12: r.push(0x00830117u); break;
        case 0x13: r.push(status()); break;
        case 0x14:
            r.push(d.free_slot(i));
            children(r);
            break;
        case 0x15:
            for (u32 w : p.game_config) r.push(w);
            r.push(p.system_config);
            r.push(0x00000101u);
            break;
        case 0x16:
            std::copy_n(p.buffer.begin(), 6, p.game_config.begin());
            // Outside hosting the six words are only stored; 0x19 starts broadcasting them later.
            if (p.hosting) {
                p.broadcasting = true;
                p.broadcast_time = p.clock;
            }
            break;
        case 0x17:
            p.system_config = p.buffer[0];
            // Bits 16-17 count down from four: 0 allows four children, 3 allows one.
            p.max_children = static_cast<u8>(4 - ((p.buffer[0] >> 16) & 3));
            break;
        case 0x19:
            if (p.child()) return r.refuse(kErrorState);
            p.host_active = p.hosting = p.broadcasting = true;
            p.searching = false;
            p.broadcast_time = p.clock;
            break;
        case 0x1A:
        case 0x1B:
            if (!p.host_active || !p.hosting) return r.refuse(kErrorState);
            children(r);
            // broadcasting and broadcast_time stay, so searching ports go on hearing this host
            // until kBroadcastLifetime has passed since the stamp.
            if (c == 0x1B) p.hosting = false;
            break;
        case 0x1C:
            p.hosting = false;
            p.searching = true;
            break;
        case 0x1D:
        case 0x1E:
            if (!p.searching) return r.refuse(kErrorState);
            broadcast_list(r);
            if (c == 0x1E) p.searching = false;
            break;
        case 0x1F:
            // A parent still holding children must release them before it can join another.
            if (p.child() || any_child()) return r.refuse(kErrorState);
            connect();
            break;
        case 0x20:
        case 0x21: r.push(p.child() ? (u32{p.slot} << 16) | p.adapter_id : 0x01000000u); break;
        case 0x24:
        case 0x25:
            // The count check lets an empty payload through for these two commands, so it is
            // refused here, before queue_data reads the first word.
            if (p.word_count == 0 || (!p.child() && !p.host_active)) return r.refuse(kErrorState);
            queue_data(r);
            break;
        case 0x26: read_data(r); break;
        case 0x27: break;
        case 0x30: d.disconnect(i, p.buffer[0] & 0xF); break;
        case 0x37:
            if (!p.host_active) return r.refuse(kErrorState);
            // Restarts the delivery timer without touching the queued data or its length.
            p.delivery_time = p.clock + kDeliveryCycles;
            break;
        case 0x3D: stop(); break;
        default: r.refuse(kErrorCount); break;
        }
    }
};

void GbaWirelessDomain::command(u64 i) {
    Port& p = ports_[i];
    const u8 c = p.command;
    const u16 n = p.word_count;
    // Collected apart from p.buffer because the handlers still read their payload there while they
    // push reply words.
    Reply r;
    const int expected = expected_count(c);
    if (!known(c) || (expected >= 0 && n != expected)) {
        r.refuse(kErrorCount);
    } else {
        CommandSet{*this, i, p}.run(c, r);
    }
    // Handlers refuse before they change the port, so an error leaves the association as it was.
    if (r.error != 0) r.count = 0;
    if (std::getenv("GBA_RFU_TRACE") != nullptr) {
        std::fprintf(stderr, "rfu adapter=%zu cycle=%llu cmd=%02x words=%u reply=%zu error=%u parent=%d slot=%u\n",
                     static_cast<std::size_t>(i), static_cast<unsigned long long>(p.clock), unsigned{c}, unsigned{n},
                     static_cast<std::size_t>(r.count), unsigned{r.error}, p.parent, unsigned{p.slot});
    }
    p.word_index = 0;
    p.stage = kStageReply;
    if (r.error != 0) {
        p.command = kErrorReply;
        p.buffer[0] = r.error;
        p.word_count = 1;
        return;
    }
    // The reply echoes the command with the top bit set, 0x16 as 0x96, while an error is always
    // 0xEE with the code as its single word.
    p.command = static_cast<u8>(c | kReplyBit);
    p.buffer = r.words;
    p.word_count = r.count;
}

}  // namespace gba
