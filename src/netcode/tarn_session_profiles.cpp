// Capability profiles: every participant offers four words (RB_SYNC operation 7); once all offers
// are in, each side picks the highest common level and hashes the offers into an agreement value,
// and the answers (operation 8) must carry the same level and value.
#include "netcode/tarn_session_internal.h"

#include "netcode/tarn_proto_wire.h"

using namespace tarn_session_detail;

namespace {

constexpr uint8_t kOffer = 7;
constexpr uint8_t kAnswer = 8;
constexpr uint64_t kRepeatMs = 100;

// FNV-1a over the bytes as put_u32 lays them out, not over the integer in memory, so that the
// peers hash the same sequence whatever their native byte order.
void fnv_u32(uint32_t& h, uint32_t v) {
    uint8_t b[4];
    tarn_wire::put_u32(b, v);
    for (uint8_t byte : b) {
        h ^= byte;
        h *= 16777619u;
    }
}

// Runs once the last offer is in. Slots are hashed in rising order together with their numbers, so
// peers holding the same offers reach the same value regardless of the order of arrival.
void choose(TarnSession* s) {
    Profiles& p = s->profiles;
    uint32_t h = 2166136261u;
    fnv_u32(h, p.kind);
    fnv_u32(h, s->config.slot_count);
    fnv_u32(h, p.participants);
    // All ones leaves the first AND unchanged.
    uint32_t common = 0xFFFFFFFFu;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!((p.participants >> slot) & 1u)) continue;
        fnv_u32(h, static_cast<uint32_t>(slot));
        for (uint32_t w : p.words[slot]) fnv_u32(h, w);
        common &= p.words[slot][2];
    }
    if (!(common & 1u)) {
        p.failed = 1;
        return;
    }
    uint32_t level = 0;
    // The highest shared bit is the level: 0x0B and 0x07 share 0x03, which gives level 1. Bit 0 is
    // known to be set by now, so a loop that finds nothing leaves level 0.
    for (uint32_t bit = 31; bit > 0; --bit)
        if ((common >> bit) & 1u) {
            level = bit;
            break;
        }
    p.digest = h;
    // Continues the hash after `digest` was saved, so the agreement covers the offers and the
    // level together.
    fnv_u32(h, level);
    p.level = level;
    p.agreement = h;
    p.chosen = 1;
    p.answered |= 1u << s->config.local_slot;
    p.confirmed |= 1u << s->config.local_slot;
    p.send_due = 1;
}

void send_sync(TarnSession* s, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t slot_arg, uint8_t op) {
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        int n = tarn_proto_encode_rb_sync(b, c, k, id, s->wire_id, slot_arg, op, 0, w0, w1, w2, w3);
        // The epoch is added to an encoded message, so an encoder error has to be returned before
        // it.
        return n < 0 ? n : tarn_proto_tag_rb_epoch(b, static_cast<size_t>(n), c, s->resync_epoch);
    });
}

void handle_offer(TarnSession* s, const TarnMessage& m, int sender) {
    Profiles& p = s->profiles;
    // The fourth word arrives in the slot argument, not among the message words.
    const uint32_t words[4] = {m.rb_words[0], m.rb_words[1], m.rb_words[2], m.rb_slot_arg};
    if (!(words[2] & 1u)) {
        p.failed = 1;
        return;
    }
    // Offers are repeated, so an identical one is normal and ignored. A changed one fails the
    // negotiation, because a level may already rest on the first.
    if ((p.offered >> sender) & 1u) {
        for (int i = 0; i < 4; ++i)
            if (p.words[sender][i] != words[i]) p.failed = 1;
        return;
    }
    for (int i = 0; i < 4; ++i) p.words[sender][i] = words[i];
    p.offered |= 1u << sender;
    if (p.offered == p.participants) choose(s);
}

void handle_answer(TarnSession* s, const TarnMessage& m, int sender) {
    Profiles& p = s->profiles;
    // The sender's own `answered` mask. It must include the sender and must not name a slot
    // outside the participants.
    const uint32_t mask = m.rb_words[2];
    if (!p.chosen || m.rb_words[0] != p.level || m.rb_words[1] != p.agreement || m.rb_slot_arg != 0 ||
        !((mask >> sender) & 1u) || (mask & ~p.participants) != 0) {
        p.failed = 1;
        return;
    }
    // The first answer from a slot makes ours go out at once, so that the slot soon sees its bit
    // in our mask; repeats do not trigger this.
    if (!((p.answered >> sender) & 1u)) p.send_due = 1;
    p.answered |= 1u << sender;
    if ((mask >> s->config.local_slot) & 1u) p.confirmed |= 1u << sender;
}

}  // namespace

namespace tarn_session_detail {

// Admission needs the answers but not the confirmations. A failure blocks it for good, while a
// session without profiles is not held up.
bool profiles_block_admission(const TarnSession* s) {
    const Profiles& p = s->profiles;
    return p.active && (p.failed || p.answered != p.participants);
}

void profiles_pump(TarnSession* s) {
    Profiles& p = s->profiles;
    // Sending goes on after admission has opened, because a peer may still lack our answer until
    // its mask shows our bit.
    if (!p.active || p.failed || p.confirmed == p.participants) return;
    const uint64_t now = now_ms(s);
    if (!p.send_due && now - p.last_send < kRepeatMs) return;
    p.send_due = 0;
    p.last_send = now;
    const uint32_t* own = p.words[s->config.local_slot];
    // The offer is sent along even after the choice, for peers that missed it. The cast loses
    // nothing, since begin keeps word 3 below 256.
    send_sync(s, p.kind, own[0], own[1], own[2], static_cast<uint8_t>(own[3]), kOffer);
    if (p.chosen) send_sync(s, p.kind, p.level, p.agreement, p.answered, 0, kAnswer);
}

void profiles_handle(TarnSession* s, const TarnMessage& m) {
    Profiles& p = s->profiles;
    const int sender = m.sender_slot;
    if (!p.active || p.failed || sender >= kSlots || sender == s->wire_id) return;
    // The first word of the message carries the profile kind. Another kind is ignored and does not
    // count as a failure.
    if (m.rb_epoch != p.kind || m.rb_flags != 0 || !((p.participants >> sender) & 1u)) return;
    // Whatever is not an offer is handled as an answer, so the caller must pass in operations 7
    // and 8 alone.
    if (m.rb_op == kOffer)
        handle_offer(s, m, sender);
    else
        handle_answer(s, m, sender);
}

}  // namespace tarn_session_detail

extern "C" {

// Accepted only before the session starts and only once while a negotiation is active. The set of
// participants is fixed here; the comparisons with `participants` rely on it not changing.
int tarn_session_profiles_begin(TarnSession* s, uint32_t kind, const uint32_t profile[4]) {
    if (s == nullptr || profile == nullptr || kind == 0 || s->state != kIdle || s->sim_tick != 0) return -1;
    if (s->observer || s->config.local_slot >= kSlots || !takes_part(s, s->config.local_slot)) return -1;
    if (s->profiles.active || !(profile[2] & 1u) || profile[3] >= 256) return -1;
    Profiles& p = s->profiles;
    p = Profiles{};
    p.active = 1;
    p.kind = kind;
    for (int slot = 0; slot < kSlots; ++slot)
        if (takes_part(s, slot)) p.participants |= 1u << slot;
    for (int i = 0; i < 4; ++i) p.words[s->config.local_slot][i] = profile[i];
    p.offered = 1u << s->config.local_slot;
    p.send_due = 1;
    return 0;
}

// -1 means no negotiation or a failed one, 0 still waiting, 1 agreed. `digest` receives the
// agreement value, not the digest of the offers alone.
int tarn_session_profiles_status(const TarnSession* s, uint32_t* level, uint32_t* digest) {
    if (s == nullptr || !s->profiles.active || s->profiles.failed) return -1;
    if (s->profiles.answered != s->profiles.participants) return 0;
    if (level != nullptr) *level = s->profiles.level;
    if (digest != nullptr) *digest = s->profiles.agreement;
    return 1;
}

// An offer can be read as soon as it has arrived, before a level is chosen; our own slot is
// available from begin on.
int tarn_session_profiles_peer(const TarnSession* s, int slot, uint32_t profile[4]) {
    if (s == nullptr || slot < 0 || slot >= kSlots || !((s->profiles.offered >> slot) & 1u)) return 0;
    if (profile != nullptr)
        for (int i = 0; i < 4; ++i) profile[i] = s->profiles.words[slot][i];
    return 1;
}

}  // extern "C"
