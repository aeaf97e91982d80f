// State probes: the host asks whether the receivers already hold a blob of this kind, argument,
// size and digest; when all do, the transfer is skipped and STATE_PROBE_DONE closes the round.
#include "netcode/tarn_session_internal.h"

using namespace tarn_session_detail;

namespace {

constexpr uint64_t kProbeRepeatMs = 8;
constexpr uint64_t kReplyRepeatMs = 50;

// Probe messages are matched by these four fields, with no round number, so two rounds about the
// same blob look alike.
bool same_blob(const Probe& p, const TarnMessage& m) {
    return p.kind == m.state_kind && p.arg == m.state_arg && p.size == m.state_size && p.digest == m.state_digest;
}

// For these kinds the asked side drops its record right after a positive or zero-size reply,
// instead of repeating it until STATE_PROBE_DONE.
bool clears_at_once(uint8_t kind) { return kind == 1 || kind == 4; }

// Carries the mask of slots already heard, so that receivers whose reply arrived stay quiet when
// the probe is repeated. Eight slots fit its single byte.
void send_probe(TarnSession* s) {
    Probe& p = s->probe;
    p.sent_at = now_ms(s);
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_state_probe_ex(b, c, k, id, s->wire_id, p.kind, p.arg,
                                                static_cast<uint8_t>(p.replied), p.size, p.digest);
    });
}

void send_reply(TarnSession* s) {
    Probe& p = s->probe;
    p.sent_at = now_ms(s);
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_state_probe_reply(b, c, k, id, s->wire_id, p.kind, p.arg, p.answer ? 1 : 0, p.size,
                                                   p.digest);
    });
}

// Takes plain values because both callers send about a round whose probe record has already been
// reset.
void send_done(TarnSession* s, uint8_t kind, uint8_t arg, uint32_t size, uint32_t digest) {
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_state_probe_done(b, c, k, id, s->wire_id, kind, arg, size, digest);
    });
}

bool any_transfer(const TarnSession* s) { return s->out.active || tarn_session_state_inbound_mask(s) != 0; }

void handle_probe(TarnSession* s, const TarnMessage& m, int from) {
    Probe& p = s->probe;
    // The host asks and does not answer. A set bit for us in the mask means our reply has arrived,
    // and a transfer in either direction takes precedence over a probe.
    if (s->is_host || (s->wire_id < kSlots && ((m.probe_mask >> s->wire_id) & 1u)) || any_transfer(s)) return;
    // The same question after we have answered means the reply was lost, so the stored answer goes
    // out again without asking the host program twice.
    if (p.active && !p.prober && same_blob(p, m) && !p.reply_pending && p.answered) {
        send_reply(s);
        return;
    }
    // A new question replaces the old one. A repeat that comes before the answer also lands here
    // and rebuilds the same pending record.
    p = Probe{};
    p.active = 1;
    p.receivers = 1u << from;
    p.reply_pending = 1;
    p.kind = m.state_kind;
    p.arg = m.state_arg;
    p.size = m.state_size;
    p.digest = m.state_digest;
    recompute_busy(s);
}

void handle_reply(TarnSession* s, const TarnMessage& m, int from) {
    Probe& p = s->probe;
    if (p.active && p.prober && ((p.receivers >> from) & 1u) && same_blob(p, m)) {
        p.replied |= 1u << from;
        // A later reply from the same slot overrides its earlier one, in both directions.
        if (m.probe_match) p.matched |= 1u << from;
        else p.matched &= ~(1u << from);
        recompute_busy(s);
        return;
    }
    // A receiver still repeating its positive reply missed our STATE_PROBE_DONE.
    if (s->is_host && m.probe_match && p.delivered && p.delivered_kind == m.state_kind &&
        p.delivered_arg == m.state_arg && p.delivered_size == m.state_size && p.delivered_digest == m.state_digest)
        send_done(s, m.state_kind, m.state_arg, m.state_size, m.state_digest);
}

void handle_done(TarnSession* s, const TarnMessage& m) {
    Probe& p = s->probe;
    // Only a side that is repeating a positive reply waits for this message; a late copy from
    // another round fails the comparison.
    if (s->is_host || !p.active || p.prober || !p.repeat || !same_blob(p, m)) return;
    p = Probe{};
    recompute_busy(s);
}

}  // namespace

namespace tarn_session_detail {

// Entry point for the three probe messages. The range check comes first because `from` is used as
// a shift count further on.
void probe_handle(TarnSession* s, const TarnMessage& m) {
    const int from = m.sender_slot;
    if (from >= kSlots || from == s->wire_id || rb_peer_filters_out(s, from)) return;
    if (m.tag == TARN_MSG_STATE_PROBE) handle_probe(s, m, from);
    else if (m.tag == TARN_MSG_STATE_PROBE_REPLY) handle_reply(s, m, from);
    else handle_done(s, m);
}

// Repeats whatever is still unanswered: the prober its question every 8 ms until the receivers
// have replied, the other side its positive reply every 50 ms until DONE arrives.
void drive_probe(TarnSession* s) {
    Probe& p = s->probe;
    const uint64_t now = now_ms(s);
    if (p.prober) {
        // With receivers 0x06 and replied 0x02, slot 2 is still missing and the probe goes out
        // again. Masking `replied` matters after a receiver has been dropped.
        if ((p.replied & p.receivers) != p.receivers && now - p.sent_at >= kProbeRepeatMs) send_probe(s);
    } else if (p.repeat && now - p.sent_at >= kReplyRepeatMs) {
        send_reply(s);
    }
}

}  // namespace tarn_session_detail

extern "C" {

// Starts a round, or returns -1 and leaves the current one untouched. A round with replies still
// missing blocks a new one, while a fully answered round may be replaced without a finish.
int tarn_session_state_probe(TarnSession* s, uint8_t kind, uint8_t arg, uint32_t size, uint32_t digest) {
    if (s == nullptr || !s->is_host || s->state != kRunning || any_transfer(s)) return -1;
    Probe& p = s->probe;
    if (p.active && p.prober && (p.replied & p.receivers) != p.receivers) return -1;
    // Kinds 0 to 4 and 6 pass. Kind 5 is excluded because the host does not send it.
    if (kind > 6 || kind == 5 || size > TARN_STATE_MAX_SIZE) return -1;
    const uint32_t receivers = transfer_receivers(s, kind);
    if (receivers == 0) return -1;
    const Probe kept = p; // the delivered record outlives the round
    p = Probe{};
    p.delivered = kept.delivered;
    p.delivered_kind = kept.delivered_kind;
    p.delivered_arg = kept.delivered_arg;
    p.delivered_size = kept.delivered_size;
    p.delivered_digest = kept.delivered_digest;
    p.active = 1;
    p.prober = 1;
    p.receivers = receivers;
    p.kind = kind;
    p.arg = arg;
    p.size = size;
    p.digest = digest;
    recompute_busy(s);
    send_probe(s);
    return 0;
}

// Returns 1 once the receivers have all replied and does not consume the result: later calls
// report it again until the round is finished or replaced.
int tarn_session_state_probe_take_reply(TarnSession* s, int* all_match) {
    if (s == nullptr) return 0;
    const Probe& p = s->probe;
    if (!p.active || !p.prober || (p.replied & p.receivers) != p.receivers) return 0;
    if (all_match != nullptr) *all_match = (p.matched & p.receivers) == p.receivers ? 1 : 0;
    return 1;
}

// Gives one slot's reply as soon as it is in, without waiting for the others.
int tarn_session_state_probe_take_reply_from(TarnSession* s, int slot, int* match) {
    if (s == nullptr || slot < 0 || slot >= kSlots) return 0;
    const Probe& p = s->probe;
    if (!p.active || !p.prober || !((p.replied >> slot) & 1u)) return 0;
    if (match != nullptr) *match = (p.matched >> slot) & 1u;
    return 1;
}

void tarn_session_state_probe_replies(const TarnSession* s, uint32_t* receivers, uint32_t* replied,
                                      uint32_t* matched) {
    // Outside a round of our own the three outputs are set to 0, not left as they were.
    const bool on = s != nullptr && s->probe.active && s->probe.prober;
    if (receivers != nullptr) *receivers = on ? s->probe.receivers : 0;
    if (replied != nullptr) *replied = on ? s->probe.replied : 0;
    if (matched != nullptr) *matched = on ? s->probe.matched : 0;
}

// Reads the question without clearing it; it stays pending until tarn_session_state_probe_reply
// answers it.
int tarn_session_state_probe_pending(const TarnSession* s, uint8_t* kind, uint8_t* arg, uint32_t* size,
                                     uint32_t* digest) {
    if (s == nullptr || !s->probe.active || s->probe.prober || !s->probe.reply_pending) return 0;
    if (kind != nullptr) *kind = s->probe.kind;
    if (arg != nullptr) *arg = s->probe.arg;
    if (size != nullptr) *size = s->probe.size;
    if (digest != nullptr) *digest = s->probe.digest;
    return 1;
}

int tarn_session_state_probe_reply(TarnSession* s, int match) {
    if (s == nullptr || !s->probe.active || s->probe.prober || !s->probe.reply_pending) return -1;
    Probe& p = s->probe;
    p.answer = match != 0;
    p.answered = 1;
    p.reply_pending = 0;
    // Has to precede the resets below, because the message is built from this record.
    send_reply(s);
    // Nobody sends DONE for size 0, so such a reply is not repeated. For 4096 bytes of kind 0, a
    // match is repeated until DONE, while a mismatch is sent once, stays on record to answer
    // repeated probes, and no longer makes the session busy.
    if (p.size == 0) {
        if (clears_at_once(p.kind)) p = Probe{};
    } else if (p.answer) {
        if (clears_at_once(p.kind)) p = Probe{};
        else p.repeat = 1;
    }
    recompute_busy(s);
    return 0;
}

// Closes the prober's round. DONE goes out only after a full match on a non-empty blob; otherwise
// the round ends silently.
void tarn_session_state_probe_finish(TarnSession* s) {
    if (s == nullptr || !s->probe.active || !s->probe.prober) return;
    Probe& p = s->probe;
    const bool all = (p.replied & p.receivers) == p.receivers && (p.matched & p.receivers) == p.receivers;
    const Probe ended = p;
    p = Probe{};
    if (ended.size != 0 && all) {
        send_done(s, ended.kind, ended.arg, ended.size, ended.digest);
        // DONE is sent once. This record lets handle_reply send it again to a receiver that still
        // repeats its reply.
        p.delivered = 1;
        p.delivered_kind = ended.kind;
        p.delivered_arg = ended.arg;
        p.delivered_size = ended.size;
        p.delivered_digest = ended.digest;
    }
    recompute_busy(s);
}

}  // extern "C"
