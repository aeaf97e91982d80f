// The wireless adapters' state record "GRFU" (version 1): magic, u32 version, u32 adapter
// count, then one 1,388-byte record per adapter: u64 clock, transfer_end, delivery_time,
// wait_timeout, broadcast_time; u32 data, latched, system_config; u16 siocnt, rcnt,
// login_last, adapter_id; u8 login_step, command; u16 word_count, word_index; u8 stage; ten
// one-byte booleans; u8 event_code, max_children, slot; s32 parent, four s32 children; six
// u32 game_config, 255 u32 buffer; 87 send, 87 received and 4 x 16 child bytes; u8 send and
// receive lengths and four child lengths. All little-endian. A load reads every record into
// a copy and checks it, then the associations between records, before it changes anything.
#include <bit>
#include <cstring>
#include <stdexcept>

#include "gba/simulation_archive.h"
#include "gba/wireless_domain.h"

namespace gba {

namespace {

constexpr char kMagic[4] = {'G', 'R', 'F', 'U'};
constexpr u32 kVersion = 1;

using Writer = SimulationArchive<false>;
using Reader = SimulationArchive<true>;

// A refusal found by the checks rather than by the archive.
struct Refusal {
    const char* message;
};

void check_record(const GbaWirelessDomain::Port& p, u64 adapters) {
    const auto invalid = [] { throw Refusal{"invalid wireless adapter state"}; };
    if (p.login_step > 5 || p.word_count > 255 || p.word_index > 256 || p.word_index > p.word_count + 1u ||
        p.stage > GbaWirelessDomain::kStageStopped || p.max_children == 0 || p.max_children > 4)
        invalid();
    if (p.stage == GbaWirelessDomain::kStageReply && p.word_index > p.word_count) invalid();
    if (p.stage == GbaWirelessDomain::kStagePayload && p.word_index >= p.word_count) invalid();
    if (p.parent < -1 || (p.parent >= 0 && static_cast<u64>(p.parent) >= adapters)) invalid();
    if (p.child()) {
        if (p.slot > 3 || p.send_length > 16 || p.recv_length > 87) invalid();
    } else if (p.slot != GbaWirelessDomain::kNoSlot || p.send_length > 87 || p.recv_length > 87) {
        invalid();
    }
    if (p.armed && ((p.siocnt & 0x80) == 0 || p.transfer_end < p.clock)) invalid();
    if (p.delivery_time != 0 && p.delivery_time < p.clock) invalid();
    if (p.hosting && !p.host_active) invalid();
    for (s32 c : p.children)
        if (c < -1 || (c >= 0 && static_cast<u64>(c) >= adapters)) throw Refusal{"invalid RFU child slot"};
    for (u8 length : p.child_lengths)
        if (length > 16) throw Refusal{"invalid RFU child slot"};
}

void check_associations(const std::vector<GbaWirelessDomain::Port>& ports) {
    for (u64 i = 0; i < ports.size(); ++i) {
        const GbaWirelessDomain::Port& p = ports[i];
        if (p.adapter_id != GbaWirelessDomain::initial_port(i).adapter_id) throw Refusal{"inconsistent RFU association"};
        if (p.child()) {
            const u64 parent = static_cast<u64>(p.parent);
            if (parent == i || ports[parent].children[p.slot] != static_cast<s32>(i))
                throw Refusal{"inconsistent RFU association"};
        }
        for (u32 k = 0; k < 4; ++k) {
            const s32 c = p.children[k];
            if (c == -1) continue;
            const GbaWirelessDomain::Port& child = ports[static_cast<u64>(c)];
            if (child.parent != static_cast<s32>(i) || child.slot != k || !p.host_active)
                throw Refusal{"inconsistent RFU child association"};
        }
    }
}

// An array of integers: one region where the host's byte order is the record's, else element
// by element. The reader checks a region's length before it copies.
template <typename Archive, typename Array>
void run(Archive& a, Array& array) {
    if constexpr (std::endian::native == std::endian::little) {
        a.region(array.data(), sizeof array);
    } else {
        for (auto& element : array) {
            if constexpr (requires { element.size(); }) {
                run(a, element);
            } else {
                a.value(element);
            }
        }
    }
}

static_assert(sizeof(GbaWirelessDomain::Port::child_data) == 64, "child slots are contiguous");

}  // namespace

template <typename Archive, typename P>
void GbaWirelessDomain::state(Archive& a, P& p) {
    a.value(p.clock);
    a.value(p.transfer_end);
    a.value(p.delivery_time);
    a.value(p.wait_timeout);
    a.value(p.broadcast_time);
    a.value(p.data);
    a.value(p.latched);
    a.value(p.system_config);
    a.value(p.siocnt);
    a.value(p.rcnt);
    a.value(p.login_last);
    a.value(p.adapter_id);
    a.value(p.login_step);
    a.value(p.command);
    a.value(p.word_count);
    a.value(p.word_index);
    a.value(p.stage);
    a.value(p.login_seen);
    a.value(p.armed);
    a.value(p.waiting);
    a.value(p.event_pending);
    a.value(p.event_sent);
    a.value(p.host_active);
    a.value(p.hosting);
    a.value(p.searching);
    a.value(p.broadcasting);
    a.value(p.has_send_data);
    a.value(p.event_code);
    a.value(p.max_children);
    a.value(p.slot);
    a.value(p.parent);
    run(a, p.children);
    run(a, p.game_config);
    run(a, p.buffer);
    run(a, p.send_data);
    run(a, p.recv_data);
    run(a, p.child_data);
    a.value(p.send_length);
    a.value(p.recv_length);
    run(a, p.child_lengths);
}

std::vector<u8> GbaWirelessDomain::save_state() const {
    Writer w(blob_size(ports_.size()));
    w.region(kMagic, sizeof kMagic);
    w.value(kVersion);
    w.value(static_cast<u32>(ports_.size()));
    for (const Port& p : ports_) state(w, p);
    return w.take();
}

bool GbaWirelessDomain::load_state(std::span<const u8> blob, std::string* error) {
    const auto refuse = [error](const char* message) {
        if (error != nullptr) *error = message;
        return false;
    };
    std::vector<Port> next(ports_.size());
    try {
        if (blob.size() < 12) return refuse("truncated simulation state");
        Reader r(blob.data(), blob.size());
        char magic[4];
        r.region(magic, sizeof magic);
        u32 version = 0;
        u32 count = 0;
        r.value(version);
        r.value(count);
        if (std::memcmp(magic, kMagic, sizeof magic) != 0 || version != kVersion || count != ports_.size())
            return refuse("simulation state identity mismatch");
        for (Port& p : next) {
            state(r, p);
            check_record(p, next.size());
        }
        check_associations(next);
        if (r.consumed() != blob.size()) return refuse("trailing RFU state data");
    } catch (const Refusal& e) {
        return refuse(e.message);
    } catch (const std::invalid_argument& e) {
        // A cut inside an array is a cut like any other.
        if (std::strcmp(e.what(), "truncated state region") == 0) return refuse("truncated simulation state");
        return refuse(e.what());
    }
    ports_ = std::move(next);
    return true;
}

template void GbaWirelessDomain::state(Writer&, const Port&);
template void GbaWirelessDomain::state(Reader&, Port&);

}  // namespace gba
