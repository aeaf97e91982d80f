// The session's life cycle, its pump and receive step, and the handshake (HELLO, READY, START,
// BYE). Inputs and admission, profiles, transfers and control queues live in their own files.
#include "netcode/tarn_session_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tarn_session_detail;

namespace tarn_session_detail {

// The host's clock wins when one is given. Both sources have to share a time base, because
// tarn_session_create stamps created_at straight from the monotonic clock.
uint64_t now_ms(const TarnSession* s) {
    if (s->callbacks.clock_ms != nullptr) return s->callbacks.clock_ms(s->callbacks.user);
    return tarn_os_monotonic_ms();
}

// A nonzero expected_mask replaces the slot_count test: mask 0b101 means slots 0 and 2 take part
// and slot 1 is not waited for. An observer's local_slot equals slot_count, so with a zero mask it
// does not take part.
bool takes_part(const TarnSession* s, int slot) {
    if (slot < 0 || slot >= kSlots) return false;
    if (s->config.expected_mask == 0) return slot < s->config.slot_count;
    return ((s->config.expected_mask >> slot) & 1u) != 0;
}

bool is_remote_player(const TarnSession* s, int slot) { return takes_part(s, slot) && slot != s->config.local_slot; }

// The test drops empty results and keeps a negative encoder result from turning into a huge
// size_t.
void send_bytes(TarnSession* s, const uint8_t* data, int length) {
    if (length > 0) tarn_transport_send(&s->transport, data, static_cast<size_t>(length));
}

}  // namespace tarn_session_detail

namespace {

// The delay-mismatch line is written once per process.
bool g_delay_mismatch_logged = false;

// Datagram budgets for one receive_step; the larger applies while a state transfer runs in either
// direction, so that a burst of chunks is drained sooner.
constexpr int kReceiveBudget = 64;
constexpr int kReceiveBudgetTransfer = 512;
// The timers compare with a strict greater-than, so 99 and 249 give resends at 100 ms and 250 ms
// at the earliest.
constexpr uint64_t kHelloEveryMs = 99;
constexpr uint64_t kKeepAliveMs = 249;

void send_hello(TarnSession* s) {
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_hello(b, c, k, id, s->wire_id, s->config.slot_count, s->delay);
    });
}

void send_start(TarnSession* s) {
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_start(b, c, k, id, 0); });
}

void handle_hello(TarnSession* s, const TarnMessage& m) {
    // The slot count is compared before the version, so a HELLO for a session of another size is
    // ignored without being recorded as a version mismatch.
    if (m.hello_slot_count != s->config.slot_count) return;
    if (m.hello_version != TARN_PROTO_WIRE_VERSION) {
        if (s->foreign_version == 0)
            std::fprintf(stderr,
                         "tarn: peer slot %u speaks wire version %u, this build %u — not linking (update both to "
                         "the same build)\n",
                         m.sender_slot, m.hello_version, TARN_PROTO_WIRE_VERSION);
        // Zero in foreign_version means no mismatch was seen, so a peer that really sends version
        // 0 is stored as 255; tarn_session_peer_wire_version_mismatch turns that back into -1.
        s->foreign_version = m.hello_version == 0 ? 255 : m.hello_version;
        return;
    }
    // Leaving kStarted stops the periodic HELLO in handshake_pump, while READY goes on being sent.
    if (s->state == kStarted) s->state = kHelloSeen;
    // The delay comes from slot 0 alone: the host keeps its own value, and a HELLO from another
    // joiner changes nothing here.
    if (s->is_host || m.sender_slot != 0) return;
    const uint8_t d = m.hello_delay;
    // Delays outside 2 to 20 are ignored. With a local delay of 2, a host's 4 is adopted, while 1
    // or 21 leaves the 2 in place.
    if (d < 2 || d > 20 || d == s->delay) return;
    // Before running, a new delay needs its prefill done again. At tick 0 of a running session the
    // value is still taken, and once ticks have advanced it is refused, since inputs were already
    // exchanged under the old delay.
    if (s->state != kRunning) {
        s->delay = d;
        prefill_delay(s);
    } else if (s->sim_tick == 0) {
        s->delay = d;
    } else if (!g_delay_mismatch_logged) {
        g_delay_mismatch_logged = true;
        std::fprintf(stderr, "tarn: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n", s->delay, d);
    }
}

void handle_ready(TarnSession* s, int sender) {
    if (sender < s->config.slot_count && sender < kSlots) s->ready[sender] = 1;
    // A joiner repeats READY until it is running, so a READY that arrives after START went out
    // suggests that START was lost. Answering with another START recovers it, and dispatch ignores
    // the copy at peers already running.
    if (s->is_host && s->start_sent && s->state == kRunning && takes_part(s, sender)) send_start(s);
}

void handle_bye(TarnSession* s, int sender) {
    if (sender == s->wire_id) return;
    s->bye_received = 1;
    // A sender beyond the slot range still sets bye_received but gets no bit, which keeps the
    // shift within the mask.
    if (sender >= 0 && sender < kSlots) s->gone_mask |= 1u << sender;
}

// Before a direct transport knows its peer, only a HELLO of our slot count from another
// taking-part slot adopts the sender; everything else is dropped unhandled.
bool admit_while_learning(TarnSession* s, const TarnMessage& m) {
    TarnTransport& t = s->transport;
    // A hub, a transport with a fixed peer and one that has found its peer skip this gate
    // altogether.
    if (t.hub || !t.learn_peer || t.has_peer) return true;
    if (m.tag != TARN_MSG_HELLO || m.hello_slot_count != s->config.slot_count) return false;
    if (!is_remote_player(s, m.sender_slot) || m.sender_slot == s->wire_id) return false;
    tarn_transport_accept_pending_peer(&t);
    // Accepting may leave the transport without a peer; the message is then dropped rather than
    // handled for an unknown sender.
    if (!t.has_peer) return false;
    // Our HELLO would otherwise never reach the newcomer (it stops once a HELLO was seen), and
    // it carries the delay a joiner adopts.
    send_hello(s);
    // Restamping the timer keeps handshake_pump from sending a second HELLO right behind this one.
    s->hello_at = now_ms(s);
    return true;
}

void dispatch(TarnSession* s, const TarnMessage& m, int sender) {
    switch (m.tag) {
    case TARN_MSG_HELLO: handle_hello(s, m); break;
    case TARN_MSG_READY: handle_ready(s, sender); break;
    case TARN_MSG_START:
        // A repeated START must not reach enter_running again, since that would set sim_tick back
        // to the start tick in the middle of play.
        if (s->state != kRunning && s->state != kIdle) enter_running(s, m.start_tick);
        break;
    case TARN_MSG_INPUT: handle_input(s, m); break;
    case TARN_MSG_DELAY_SYNC: handle_delay_sync(s, m); break;
    case TARN_MSG_INPUT_CONFIRM: handle_confirm(s, m); break;
    case TARN_MSG_BYE: handle_bye(s, sender); break;
    case TARN_MSG_STATE_BEGIN:
    case TARN_MSG_STATE_CHUNK:
    case TARN_MSG_STATE_ACK:
    case TARN_MSG_STATE_PROBE:
    case TARN_MSG_STATE_PROBE_REPLY:
    case TARN_MSG_STATE_PROBE_DONE: state_handle(s, m); break;
    case TARN_MSG_RB_SYNC:
        // RB_SYNC carries two kinds of traffic: operations 7 and 8 belong to the capability
        // profiles, the rest to the rollback queues.
        if (m.rb_op == 7 || m.rb_op == 8) {
            profiles_handle(s, m);
            break;
        }
        control_handle(s, m);
        break;
    default: control_handle(s, m); break;
    }
}

void handshake_pump(TarnSession* s, uint64_t now) {
    if (s->state == kStarted && now - s->hello_at > kHelloEveryMs) {
        send_hello(s);
        s->hello_at = now;
    }
    // READY is sent in both handshake states, at once the first time and then on the timer, so a
    // lost one is replaced. It stops when the session runs.
    if (s->state != kStarted && s->state != kHelloSeen) return;
    if (!s->ready_sending || now - s->ready_at > kHelloEveryMs) {
        s->ready_sending = 1;
        s->ready_at = now;
        send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_ready(b, c, k, id, s->wire_id);
        });
    }
    // Nobody sends us our own READY, so the local player is marked here; an observer is not one of
    // the slots waited for.
    if (!s->observer && s->config.local_slot < kSlots) s->ready[s->config.local_slot] = 1;
    for (int slot = 0; slot < s->config.slot_count; ++slot)
        if (takes_part(s, slot) && !s->ready[slot]) return;
    // Joiners that see every slot ready still wait for START. The host sends START before entering
    // the running state, so it leaves ahead of the first input bundle that enter_running sends.
    if (s->is_host && !s->start_sent) {
        send_start(s);
        s->start_sent = 1;
        enter_running(s, 0);
    }
}

// A failed transport start leaves the state unchanged, so a session that was idle stays idle and
// its pump does nothing.
int start_common(TarnSession* s, int result) {
    if (result != 0) return -1;
    s->state = kStarted;
    // Backdating makes the first pump send HELLO at once: at 5000 ms hello_at becomes 4900, and
    // the elapsed 100 exceeds 99. With a clock below 100 the value wraps, but the unsigned
    // subtraction still yields 100.
    s->hello_at = now_ms(s) - kHelloEveryMs - 1;
    return 0;
}

}  // namespace

namespace tarn_session_detail {

// The host gets here from handshake_pump and joiners from START. The tick is set before the
// prefill and the first bundle, so both run with the session already at its start tick.
void enter_running(TarnSession* s, uint32_t tick) {
    s->state = kRunning;
    s->sim_tick = tick;
    prefill_delay(s);
    send_input_bundle(s);
}

void receive_step(TarnSession* s) {
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    TarnMessage message;
    const int budget = (s->out.active || tarn_session_state_inbound_mask(s) != 0) ? kReceiveBudgetTransfer
                                                                                  : kReceiveBudget;
    // The loop below has no counter of its own; the limit is set on the transport's running read
    // count. With 1000 reads done and no transfer, it becomes 1064. It is cleared after the loop.
    s->transport.read_limit = s->transport.reads + static_cast<uint64_t>(budget);
    for (;;) {
        int n = tarn_transport_recv(&s->transport, buffer, sizeof buffer);
        if (n <= 0) break;
        // Datagrams that fail to decode or belong to another session are skipped before the
        // liveness stamps, so they cannot make a silent peer look alive.
        if (tarn_proto_decode(buffer, static_cast<size_t>(n), s->config.key, &message) != 0) continue;
        if (message.session_id != s->config.session_id) continue;
        int sender = message.sender_slot;
        // START is encoded without a sender id and counts as coming from the host's slot 0. A
        // DELAY_SYNC is credited to no slot, so it refreshes last_rx but no slot_rx entry.
        if (message.tag == TARN_MSG_START) sender = 0;
        if (message.tag == TARN_MSG_DELAY_SYNC) sender = -1;
        if (!admit_while_learning(s, message)) continue;
        const uint64_t now = now_ms(s);
        // A clock reading of 0 is stored as 1, so last_rx is nonzero once anything has been
        // accepted.
        s->last_rx = now == 0 ? 1 : now;
        if (sender >= 0 && sender < kSlots && sender != s->wire_id) s->slot_rx[sender] = s->last_rx;
        ++s->datagrams_received;
        // Rollback control from another resync epoch is dropped after the liveness stamps: its
        // content is stale, but the peer is evidently there.
        if (tarn_proto_is_rb_control(message.tag) && message.resync_epoch != s->resync_epoch) continue;
        dispatch(s, message, sender);
    }
    s->transport.read_limit = 0;
    state_trailing_acks(s);
}


}  // namespace tarn_session_detail

extern "C" {

TarnSession* tarn_session_create(const TarnSessionConfig* config, const TarnSessionCallbacks* callbacks) {
    if (config == nullptr || callbacks == nullptr || callbacks->sample == nullptr || callbacks->deliver == nullptr)
        return nullptr;
    const TarnSessionConfig& c = *config;
    if (c.slot_count < 2 || c.slot_count > 8 || c.local_slot > c.slot_count) return nullptr;
    const bool observer = c.local_slot == c.slot_count;
    // An observer's wire id must not collide with a player's. With four slots, 1 to 3 are refused,
    // 0 makes it write 4, and 6 makes it write 6.
    if (observer && c.observer_param >= 1 && c.observer_param < c.slot_count) return nullptr;
    auto* s = static_cast<TarnSession*>(std::calloc(1, sizeof(TarnSession)));
    if (s == nullptr) return nullptr;
    s->config = c;
    s->callbacks = *callbacks;
    s->observer = observer ? 1 : 0;
    s->is_host = !observer && c.local_slot == 0;
    s->wire_id = c.observer_param != 0 ? c.observer_param : c.local_slot;
    s->delay = c.input_delay;
    // Slot 0 is a real peer, so the zero left by calloc would filter for it; -1 means no filter.
    s->control.rb_peer_slot = -1;
    s->taken = -1;
    for (uint32_t& t : s->through) t = kNone;
    s->created_at = tarn_os_monotonic_ms();
    tarn_transport_init(&s->transport);
    tarn_ring_clear(&s->local);
    for (TarnInputRing& r : s->remote) tarn_ring_clear(&r);
    return s;
}

// No BYE is sent from here. A host that wants peers told must call tarn_session_send_bye first,
// while the transport is still up.
void tarn_session_destroy(TarnSession* session) {
    if (session == nullptr) return;
    state_release_all(session);
    tarn_transport_shutdown(&session->transport);
    std::free(session);
}

int tarn_session_start_lan(TarnSession* session, const char* bind_text, const char* peer_text) {
    if (session == nullptr) return -1;
    return start_common(session, tarn_transport_start_lan(&session->transport, bind_text, peer_text));
}

int tarn_session_start_lan_hub(TarnSession* session, const char* bind_text) {
    if (session == nullptr) return -1;
    return start_common(session, tarn_transport_start_lan_hub(&session->transport, bind_text, session->config.key,
                                                              session->config.session_id));
}

int tarn_session_start_ice(TarnSession*) { return -1; }
int tarn_session_start_ice_hub(TarnSession*) { return -1; }
int tarn_session_start_ice_hub_adopt(TarnSession*) { return -1; }
int tarn_session_adopt_ice_agent(TarnSession*) { return -1; }
int tarn_session_ice_state(const TarnSession*) { return 0; }
void tarn_session_push_signal(TarnSession*, const char*) {}
int tarn_session_push_signal_from(TarnSession*, int, const char*) { return -1; } // no agent is ever attached

// Returns 1 when a datagram is waiting, without reading it; the next pump does that. Without a
// usable UDP socket it sleeps for the timeout, so a host loop built on it does not spin.
int tarn_session_wait_recv(TarnSession* session, int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    if (session != nullptr && session->transport.mode == TARN_TRANSPORT_MODE_UDP &&
        tarn_os_socket_valid(session->transport.socket))
        return tarn_os_poll_recv(session->transport.socket, timeout_ms) == 1 ? 1 : 0;
    if (timeout_ms > 0) tarn_os_sleep_micros(static_cast<uint32_t>(timeout_ms) * 1000u);
    return 0;
}

uint16_t tarn_session_local_port(const TarnSession* session) {
    if (session == nullptr || !tarn_os_socket_valid(session->transport.socket)) return 0;
    TarnSockAddr a{};
    socklen_t size = sizeof a;
    if (getsockname(static_cast<int>(session->transport.socket), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
}

void tarn_session_pump(TarnSession* s) {
    if (s == nullptr || s->state == kIdle) return;
    receive_step(s);
    // The time is taken after receiving, because admit_while_learning may have just stamped
    // hello_at. An earlier reading could be smaller, and the unsigned difference would wrap and
    // trigger a resend.
    const uint64_t now = now_ms(s);
    handshake_pump(s, now);
    if (s->state == kRunning) profiles_pump(s);
    if (s->probe.active) drive_probe(s);
    // Up to four send and receive rounds let acknowledgements that arrive now release more chunks
    // within the same pump; the bound keeps a long transfer from holding the host's thread.
    for (int round = 0; round < 4 && (s->out.active || tarn_session_state_inbound_mask(s) != 0); ++round) {
        drive_sender(s);
        if (transfer_settled(s)) break;
        receive_step(s);
    }
    // While inputs are suppressed or the session is busy, a HELLO at intervals keeps refreshing
    // the peer's liveness stamps. A running peer that already has the same delay changes nothing
    // on receiving it.
    if (s->state == kRunning && (s->suppress_inputs || s->busy) && now - s->hello_at > kKeepAliveMs) {
        send_hello(s);
        s->hello_at = now;
    }
    send_input_bundle(s);
    if (s->state == kRunning && s->delay_pending) send_delay_sync(s);
}

int tarn_session_send_bye(TarnSession* session) {
    if (session == nullptr || session->transport.mode != TARN_TRANSPORT_MODE_UDP) return -1;
    // UDP may lose a datagram and BYE is not acknowledged, so it goes out three times. Repeats are
    // harmless, as handle_bye just sets the same flags again. The local session state does not
    // change.
    for (int i = 0; i < 3; ++i)
        send_encoded(session, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_bye(b, c, k, id, session->wire_id);
        });
    return 0;
}

const char* tarn_version_string(void) { return "0.1.0"; }

uint64_t tarn_session_test_datagrams_read(const TarnSession* session) {
    return session == nullptr ? 0 : session->transport.reads;
}

// Returns 0 when no mismatch was seen, -1 for a peer that sent version 0, and otherwise the peer's
// version.
int tarn_session_peer_wire_version_mismatch(const TarnSession* session) {
    if (session == nullptr || session->foreign_version == 0) return 0;
    return session->foreign_version == 255 ? -1 : session->foreign_version;
}

int tarn_session_committed_delay(const TarnSession* session) { return session == nullptr ? 0 : session->delay; }
uint32_t tarn_session_sim_tick(const TarnSession* session) { return session == nullptr ? 0 : session->sim_tick; }
int tarn_session_local_slot(const TarnSession* session) { return session == nullptr ? -1 : session->config.local_slot; }
int tarn_session_is_observer(const TarnSession* session) { return session != nullptr && session->observer ? 1 : 0; }
int tarn_session_is_running(const TarnSession* session) { return session != nullptr && session->state == kRunning; }

}  // extern "C"
