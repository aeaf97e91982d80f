// The start-up's poll: uploads to seat 0, the assembly back to everybody, the boot digest
// probe, then the input streams restarted. Transfer kinds: 5 an upload (argument the seat),
// 4 the assembly; the probe is kind 0 with size 0.
#include "multiplayer/netplay_startup.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "gba/simulation_archive.h"
#include "multiplayer/netplay_host.h"
#include "multiplayer/netplay_startup_blobs.h"

namespace vantle {

namespace {

constexpr u8 kUploadKind = 5;
constexpr u8 kAssemblyKind = 4;

}  // namespace

// The session must still be at clock 0 with two to four seats, and local_seat must equal the
// netplay session's own slot. The constructor builds the local upload at once and keeps it, since
// install_assembly later compares the host's copy with it.
GbaNetplayStartup::GbaNetplayStartup(GbaMultiplayerSession& session, TarnSession* netplay, u32 local_seat,
                                     std::string identity, s64 rtc_seed)
    : session_(session),
      netplay_(netplay),
      local_seat_(local_seat),
      seat_count_(static_cast<u32>(session.config().seats.size())),
      identity_(std::move(identity)) {
    if (local_seat_ >= seat_count_ || netplay_ == nullptr || seat_count_ < 2 || seat_count_ > 4 || session.clock() != 0 ||
        static_cast<int>(local_seat_) != tarn_session_local_slot(netplay_) || identity_.empty() ||
        identity_.size() > gba::kTextIdentityBound)
        throw std::invalid_argument("invalid multiplayer startup boundary");
    uploads_.resize(seat_count_);
    // The cast folds both range checks into one: a negative seed such as -1 becomes a huge
    // unsigned value and fails the upper limit.
    const u64 seed = static_cast<u64>(rtc_seed);
    if (seed > kLatestRtcSeed) throw std::invalid_argument("RTC seed outside 1970..2099");
    GbaInstance& console = session_.input_machine(local_seat_);
    std::vector<u8> own = gba_build_startup_upload(identity_, console, seed);
    // The local clock gets the same seed the upload carries, so this console and its copies on the
    // peers start from one time.
    console.bus->rtc.set_emulated_clock(rtc_seed, 0);
    uploads_[local_seat_] = std::move(own);
    // Seat 0 already holds its own upload, so it goes straight to gathering the others.
    state_ = local_seat_ == 0 ? collecting : uploading;
}

// The first failure wins; a later one does not replace its text.
void GbaNetplayStartup::fail(const std::string& text) {
    if (state_ == failed) return;
    error = text;
    state_ = failed;
}

// Only the two states in which seat 0 waits for acknowledgements can name seats; elsewhere the
// text is empty.
std::string GbaNetplayStartup::missing_seats() const {
    u32 missing = 0;
    if (state_ == broadcasting) {
        missing = tarn_session_state_pending_receivers(netplay_);
    } else if (state_ == probing) {
        missing = unreplied_probe_seats(netplay_);
    }
    return missing == 0 ? "" : " waiting for " + gba_netplay_seat_names(missing);
}

// Call repeatedly until the result is nonzero. Once done or failed, it returns without touching
// the network session again.
int GbaNetplayStartup::poll(u64 now_ms) {
    if (state_ == done) return 1;
    if (state_ == failed) return 2;
    try {
        if (deadline_.expired(now_ms)) {
            fail("multiplayer startup timed out" + missing_seats());
            return 2;
        }
        // The network is pumped even while the session is not yet running, and a departed peer is
        // reported before any step is taken.
        if (const u32 gone = pump_and_find_departed(netplay_, seat_count_, local_seat_); gone != 0) {
            fail(gba_netplay_seat_names(gone) + " left during startup");
            return 2;
        }
        if (!tarn_session_is_running(netplay_)) return 0;
        step();
    } catch (const std::exception& e) {
        // The blob readers report bad data by throwing; here that becomes the failed state, so
        // those errors do not leave poll.
        fail(e.what());
    }
    return state_ == done ? 1 : state_ == failed ? 2 : 0;
}

void GbaNetplayStartup::step() {
    switch (state_) {
        case uploading: {
            const std::vector<u8>& own = uploads_[local_seat_];
            // A begin that is refused leaves begun_ false and is tried again on the next poll.
            if (!begun_)
                begun_ = tarn_session_state_begin(netplay_, kUploadKind, static_cast<u8>(local_seat_), own.data(),
                                                  static_cast<u32>(own.size())) == 0;
            GbaNetplayTransfer t;
            if (!take_netplay_transfer(netplay_, t)) return;
            if (t.sender == static_cast<int>(local_seat_) && t.kind == kUploadKind && t.arg == local_seat_) {
                tarn_session_state_finish_from(netplay_, t.sender, 0);
                begun_ = false;
                state_ = awaiting_assembly;
            } else if (t.sender == 0) {
                begun_ = false;
                // Set before the call, because install_assembly moves the state on to answering or
                // failed and a later assignment would undo that.
                state_ = awaiting_assembly;
                install_assembly(t);
            } else {
                fail("unexpected save upload response");
            }
            return;
        }
        case collecting: collect(); return;
        case broadcasting: broadcast(); return;
        case awaiting_assembly: {
            GbaNetplayTransfer t;
            if (take_netplay_transfer(netplay_, t)) install_assembly(t);
            return;
        }
        case probing: probe(); return;
        case answering: answer(); return;
        default: return;
    }
}

void GbaNetplayStartup::collect() {
    GbaNetplayTransfer t;
    if (!take_netplay_transfer(netplay_, t)) return;
    // The sender's range is tested before it indexes uploads_. The empty() test refuses a second
    // upload from the same seat.
    const bool expected = t.kind == kUploadKind && t.sender >= 1 && static_cast<u32>(t.sender) < seat_count_ &&
                          t.arg == t.sender && uploads_[static_cast<u32>(t.sender)].empty() &&
                          t.size <= kStartupUploadBound;
    if (!expected) {
        fail("unexpected player save transfer");
        return;
    }
    const u32 seat = static_cast<u32>(t.sender);
    std::vector<u8> upload(t.data, t.data + t.size);
    // Applied before it is stored: a bad upload throws, its slot stays empty and poll fails the
    // start-up.
    gba_apply_startup_upload(upload, identity_, session_.input_machine(seat));
    uploads_[seat] = std::move(upload);
    tarn_session_state_finish_from(netplay_, t.sender, 0);
    // Uploads may arrive in any order. With three seats, seat 2 then seat 1 completes the set on
    // the second arrival, as slot 0 was filled by the constructor.
    for (const std::vector<u8>& u : uploads_)
        if (u.empty()) return;
    // Seat 0 puts its own upload through the same installation the peers perform, so that the
    // state hashes can agree.
    gba_apply_startup_upload(uploads_[0], identity_, session_.input_machine(0));
    assembly_ = gba_build_startup_assembly(identity_, uploads_);
    begun_ = false;
    state_ = broadcasting;
}

void GbaNetplayStartup::broadcast() {
    if (!begun_) {
        begun_ = tarn_session_state_begin(netplay_, kAssemblyKind, 0, assembly_.data(),
                                          static_cast<u32>(assembly_.size())) == 0;
        return;
    }
    // Seat 0 takes its own broadcast back as the sign of completion, hence the check for sender 0.
    GbaNetplayTransfer t;
    if (!take_netplay_transfer(netplay_, t)) return;
    if (t.sender != 0 || t.kind != kAssemblyKind || t.arg != 0) {
        fail("unexpected startup broadcast response");
        return;
    }
    tarn_session_state_finish_from(netplay_, 0, 0);
    begun_ = false;
    state_ = probing;
}

void GbaNetplayStartup::install_assembly(const GbaNetplayTransfer& t) {
    // Four full uploads take 0x82000 bytes, which leaves 0x800 of the bound for the header, seat
    // count and length prefixes.
    if (t.sender != 0 || t.kind != kAssemblyKind || t.arg != 0 || t.size > kStartupAssemblyBound) {
        fail("unexpected startup broadcast");
        return;
    }
    const std::span<const u8> assembly(t.data, t.size);
    const std::vector<std::span<const u8>> entries = gba_read_startup_assembly(assembly, identity_, seat_count_);
    const std::span<const u8> mine = entries[local_seat_];
    const std::vector<u8>& own = uploads_[local_seat_];
    // A byte-for-byte comparison, made before any console is altered.
    if (mine.size() != own.size() || !std::equal(mine.begin(), mine.end(), own.begin()))
        throw std::runtime_error("host did not assemble this player's exact save and clock");
    for (u32 seat = 0; seat < seat_count_; ++seat)
        gba_apply_startup_upload(entries[seat], identity_, session_.input_machine(seat));
    // The entries are views into the transfer's data, so the transfer is released only after the
    // last one is installed.
    tarn_session_state_finish_from(netplay_, 0, 0);
    state_ = answering;
}

void GbaNetplayStartup::probe() {
    if (!begun_) {
        begun_ = tarn_session_state_probe(netplay_, 0, 0, 0, session_.state_hash()) == 0;
        return;
    }
    u32 receivers = 0, replied = 0, matched = 0;
    tarn_session_state_probe_replies(netplay_, &receivers, &replied, &matched);
    // Seats that have not replied are not counted as refusals. With receivers 110, replied 110 and
    // matched 010 in binary, the result is 100, which names seat 2.
    if (const u32 refused = receivers & replied & ~matched; refused != 0) {
        fail(gba_netplay_seat_names(refused) + " rejected the assembled multiplayer state");
        return;
    }
    int all = 0;
    if (!tarn_session_state_probe_take_reply(netplay_, &all)) return;
    if (!all) {
        fail("a peer rejected the assembled multiplayer state");
        return;
    }
    tarn_session_state_probe_finish(netplay_);
    restart_inputs();
}

void GbaNetplayStartup::answer() {
    u8 kind = 0, arg = 0;
    u32 size = 0, digest = 0;
    if (!tarn_session_state_probe_pending(netplay_, &kind, &arg, &size, &digest)) return;
    // The zeros must match the arguments probe() sends; the digest then decides.
    const bool same = kind == 0 && arg == 0 && size == 0 && digest == session_.state_hash();
    // The reply goes out even on a mismatch, before this side fails, so seat 0 learns of the
    // refusal.
    if (tarn_session_state_probe_reply(netplay_, same ? 1 : 0) != 0) {
        fail("boot ready reply failed");
        return;
    }
    if (!same) {
        fail("boot state digest mismatch");
        return;
    }
    restart_inputs();
}

// Seat 0 gets here after all replies match, the others after sending a matching reply. The two
// zero bytes are a key state with nothing held, used to fill the input delay.
void GbaNetplayStartup::restart_inputs() {
    tarn_session_hard_resync(netplay_);
    const u8 neutral[2] = {0, 0};
    tarn_session_prime_delay_inputs(netplay_, neutral, 2);
    state_ = done;
}

// Goes straight to done, whatever the current state, without exchanging or checking saves.
void GbaNetplayStartup::finish() { restart_inputs(); }

}  // namespace vantle
