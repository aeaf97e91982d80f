// The host's state: snapshots in the ring, rows published and run, the cached serialisation
// and its digests, and the local console's output.
#include "multiplayer/netplay_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "gba/simulation_archive.h"

namespace vantle {

namespace {

constexpr u8 kSnapshotMagic[4] = {'G', 'B', 'N', '1'};
constexpr u16 kKeyBits = 0x3FF;
// Shares the button word with the ten key bits. The word 0x405 splits into keys 0x005 and a
// checkpoint request, and the console never sees the request.
constexpr u16 kRequestBit = 0x400;

u32 read_u32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

void put_u32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// The magic is tested as soon as four bytes exist, so a foreign blob is reported as a mismatch
// even when it is also short. The returned state is a view into `blob`, which must outlive it.
GbaNetplaySnapshot read_netplay_snapshot(std::span<const u8> blob, u32 expected_tick) {
    if (blob.size() < 4) gba::archive_fault("truncated simulation state");
    if (std::memcmp(blob.data(), kSnapshotMagic, 4) != 0) gba::archive_fault("simulation state identity mismatch");
    if (blob.size() < 8) gba::archive_fault("truncated simulation state");
    if (read_u32(blob.data() + 4) != expected_tick) gba::archive_fault("simulation state identity mismatch");
    if (blob.size() < kNetplaySnapshotHeader) gba::archive_fault("truncated simulation state");
    const u32 request = read_u32(blob.data() + 8);
    // A request is recorded before the tick counter moves on, so a snapshot for tick 51 can carry
    // request 50 at the latest. kNoTick is exempt because it means no request.
    if (request != kNoTick && request >= expected_tick) gba::archive_fault("invalid checkpoint request in netplay snapshot");
    return {blob.subspan(kNetplaySnapshotHeader), request};
}

void require_netplay_seat_capacity(std::size_t seats) {
    if (seats > GbaNetplayHost::kMaxSeats) throw std::invalid_argument("session exceeds this tarn version's seat capacity");
}

GbaNetplayHost::GbaNetplayHost(GbaMultiplayerSession& session) : session_(session) {
    const std::size_t seats = session.config().seats.size();
    require_netplay_seat_capacity(seats);
    rows_.assign(seats, 0);
    retained_state_ = session.save_state();
    // Created last: a constructor that throws never runs the destructor, so a ring made before
    // save_state would leak if that save threw.
    ring_ = rbe_snap_ring_create(kRingSlots);
    if (ring_ == nullptr) throw std::bad_alloc();
}

GbaNetplayHost::~GbaNetplayHost() { rbe_snap_ring_destroy(ring_); }

void GbaNetplayHost::begin_match() {
    ++generation_;
    // The session must already stand at its starting state here, since this becomes the retained
    // state for tick 0.
    retained_state_ = session_.save_state();
    retained_tick_ = 0;
    pinned_state_.reset();
    sim_tick_ = 0;
    published_ = replaying_ = failed_ = frame_ready_ = false;
    session_.discard_audio_output();
    error.clear();
    snapshot_ticks_.clear();
    rbe_snap_ring_clear(ring_);
    request_tick_ = kNoTick;
    request_seen_ = false;
    std::fill(rows_.begin(), rows_.end(), 0);
}

void GbaNetplayHost::fail(const std::string& text) {
    // The first message is kept because later failures are often consequences of it. Once failed_
    // is set, run_published_tick refuses to run.
    if (error.empty()) error = text;
    failed_ = true;
    frame_ready_ = false;
    session_.discard_audio_output();
}

void GbaNetplayHost::refresh_cache() {
    // The generation catches changes the clock cannot show, such as a load that lands on the same
    // clock value. The clock catches a session that was advanced without going through this host.
    if (cached_generation_ == generation_ && cached_clock_ == session_.clock()) return;
    // Into the kept buffer: a fresh 1.27 MB blob a tick would fault in new pages every time.
    cached_digest_ = session_.save_state_and_digest_into(cached_state_, &layout_);
    ++serialisations_;
    // The key is written only after the save returns, so if the save throws, the next call
    // serialises again.
    cached_generation_ = generation_;
    cached_clock_ = session_.clock();
    parts_valid_ = false;
}

const std::vector<u8>& GbaNetplayHost::current_state() {
    refresh_cache();
    return cached_state_;
}

u32 GbaNetplayHost::current_digest() {
    refresh_cache();
    return cached_digest_;
}

GbaSessionDigestParts GbaNetplayHost::current_state_parts() {
    refresh_cache();
    if (!parts_valid_) {
        cached_parts_ = GbaMultiplayerSession::state_hash_parts(cached_state_, layout_);
        parts_valid_ = true;
    }
    return cached_parts_;
}

// The request tick lives outside the session blob, so it is mixed in here; otherwise peers that
// disagree only on the request would compare equal. Its bytes go in lowest first: tick 300 (0x12C)
// feeds 0x2C, 0x01, 0, 0.
u32 GbaNetplayHost::with_control_digest(u32 digest) const {
    if (request_tick_ == kNoTick) return digest;
    constexpr u32 kPrime = 16777619u;
    u32 h = digest ^ 0x434B5054u;
    for (int i = 0; i < 4; ++i) h = (h * kPrime) ^ ((request_tick_ >> (8 * i)) & 0xFFu);
    return h * kPrime;
}

// ---- snapshots ----

bool GbaNetplayHost::serialise_snapshot(u32 tick, void** data, std::size_t* size) {
    // Only the present state can be serialised, so a snapshot for another tick would be filed
    // under the wrong number.
    if (tick != sim_tick_) {
        fail("snapshot tick is not the simulation boundary");
        return false;
    }
    const std::vector<u8>& state = current_state();
    const std::size_t total = kNetplaySnapshotHeader + state.size();
    // The block comes from malloc and passes to the caller through `data`. Both outputs are set
    // last, so a failure leaves them untouched.
    auto* block = static_cast<u8*>(std::malloc(total));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, kSnapshotMagic, 4);
    put_u32(block + 4, tick);
    put_u32(block + 8, request_tick_);
    std::memcpy(block + kNetplaySnapshotHeader, state.data(), state.size());
    *data = block;
    *size = total;
    return true;
}

bool GbaNetplayHost::deserialise_snapshot(u32 tick, std::span<const u8> blob) {
    // Bumped before the load and again after it, so a serialisation cached earlier cannot match
    // afterwards, whether the load succeeds or not.
    ++generation_;
    GbaNetplaySnapshot snapshot;
    std::string load_error;
    try {
        snapshot = read_netplay_snapshot(blob, tick);
    } catch (const std::exception& e) {
        fail(e.what());
        return false;
    }
    if (!session_.load_state(snapshot.state, &load_error)) {
        fail(load_error);
        return false;
    }
    ++generation_;
    // States later than the loaded tick may come out differently when replayed, so they are
    // dropped. Loading tick 40 drops a pin at 45 but keeps one at 40. pinned_tick_ itself stays,
    // so the replay captures the pin again when it reaches that tick.
    if (tick < pinned_tick_) pinned_state_.reset();
    if (tick < retained_tick_) {
        retained_state_.reset();
        retained_tick_ = 0;
    }
    sim_tick_ = tick;
    published_ = false;
    // The request goes back with the state, so one that came from a row since replaced disappears
    // and is set again only if the replayed rows carry it.
    request_tick_ = snapshot.request_tick;
    request_seen_ = false;
    frame_ready_ = false;
    session_.discard_audio_output();
    return true;
}

void GbaNetplayHost::forget_missing_snapshots() {
    std::erase_if(snapshot_ticks_, [&](u32 t) { return !rbe_snap_ring_has(ring_, t); });
}

bool GbaNetplayHost::save_snapshot(u32 tick) {
    const RbeSnapCallbacks calls = snapshot_callbacks();
    if (!rbe_snap_ring_save(ring_, tick, &calls)) return false;
    forget_missing_snapshots();
    // A replay can save a tick that is already listed, and the search keeps it from being listed
    // twice.
    if (std::find(snapshot_ticks_.begin(), snapshot_ticks_.end(), tick) == snapshot_ticks_.end())
        snapshot_ticks_.push_back(tick);
    return true;
}

bool GbaNetplayHost::restore_snapshot(u32 tick) {
    const RbeSnapCallbacks calls = snapshot_callbacks();
    return rbe_snap_ring_load(ring_, tick, &calls) != 0;
}

bool GbaNetplayHost::snapshot_present(u32 tick) const { return rbe_snap_ring_has(ring_, tick) != 0; }

bool GbaNetplayHost::oldest_snapshot(u32* tick) const {
    if (rbe_snap_ring_count(ring_) == 0) return false;
    *tick = rbe_snap_ring_oldest_tick(ring_);
    return true;
}

void GbaNetplayHost::drop_snapshots_after(u32 tick) {
    rbe_snap_ring_drop_after(ring_, tick);
    // The given tick itself survives: dropping after 50 keeps 50 and removes 51 onwards.
    std::erase_if(snapshot_ticks_, [&](u32 t) { return t > tick; });
    if (pinned_tick_ != kNoTick && pinned_tick_ > tick) pinned_state_.reset();
}

// ---- rows and ticks ----

void GbaNetplayHost::publish(u32 tick, const TarnRbFrame* rows, int count, bool replaying) {
    // Rows are taken once per tick, for the current tick only, with one row per seat and in the
    // mode the host is in.
    if (tick != sim_tick_ || count < 0 || static_cast<std::size_t>(count) != rows_.size() || rows == nullptr ||
        published_ || replaying != replaying_) {
        fail("invalid netplay input publication boundary");
        return;
    }
    for (std::size_t seat = 0; seat < rows_.size(); ++seat) {
        if (!rows[seat].present) {
            fail("missing netplay input seat");
            return;
        }
        rows_[seat] = rows[seat].buttons & kKeyBits;
        // One seat's request bit is enough. It is only noted here and becomes a request tick once
        // the tick has run.
        request_seen_ = request_seen_ || (rows[seat].buttons & kRequestBit) != 0;
    }
    published_ = true;
}

bool GbaNetplayHost::run_published_tick() {
    if (!published_ || failed_) return false;
    frame_ready_ = false;
    try {
        session_.discard_audio_output();
        // Taken before the frame runs because a checkpoint holds the state at the start of its
        // tick.
        if (pinned_tick_ == sim_tick_) pinned_state_ = current_state();
        // Bumped on both sides of the run, so a frame that throws halfway cannot leave the old
        // cached state looking current.
        ++generation_;
        session_.run_frame(rows_);
        ++generation_;
    } catch (const std::exception& e) {
        fail(e.what());
        return false;
    }
    // The earliest request stands until a load or a new match replaces it. With a request in the
    // rows of tick 7, request_tick_ becomes 7 and sim_tick_ then moves to 8.
    if (request_seen_ && request_tick_ == kNoTick) request_tick_ = sim_tick_;
    if (replaying_) session_.discard_audio_output();
    ++sim_tick_;
    published_ = false;
    request_seen_ = false;
    frame_ready_ = !replaying_;
    return true;
}

bool GbaNetplayHost::run_tick(u32 tick) {
    if (tick != sim_tick_ || !published_ || failed_) return false;
    return run_published_tick();
}

void GbaNetplayHost::resim_begin() {
    replaying_ = true;
    frame_ready_ = false;
    session_.discard_audio_output();
}

void GbaNetplayHost::resim_end() {
    session_.discard_audio_output();
    replaying_ = false;
}

u32 GbaNetplayHost::digest_master() { return with_control_digest(current_digest()); }

std::array<u32, 4> GbaNetplayHost::digest_parts() {
    const GbaSessionDigestParts parts = current_state_parts();
    // The two console parts stay unmixed, so peers that differ only in the request tick differ in
    // the first and last entries alone.
    return {with_control_digest(current_digest()), parts.first_machine, parts.other_machines,
            with_control_digest(parts.cable_and_scheduler)};
}

void GbaNetplayHost::decode_sample(int, const TarnInputSample* sample, TarnRbFrame* row) {
    // An empty packet means no keys. A high byte above 7 would set bits past the request bit, so
    // it is refused and the row is left unwritten.
    if (sample == nullptr || row == nullptr || !sample->valid || (sample->length != 0 && sample->length != 2) ||
        (sample->length == 2 && sample->data[1] > 7)) {
        fail("invalid GBA controller packet");
        return;
    }
    row->buttons = sample->length == 0 ? 0 : static_cast<u16>(sample->data[0] | (sample->data[1] << 8));
    row->stick = 0;
    row->aux0 = 0;
}

void GbaNetplayHost::row_filter(TarnRbFrame* row) {
    // Keeps bits 0-10, so the request bit survives along with the keys.
    row->buttons &= 0x7FF;
    row->stick = 0;
    row->aux0 = 0;
}

void GbaNetplayHost::neutral_row(TarnRbFrame* row) {
    row->buttons = 0;
    row->stick = 0;
    row->aux0 = 0;
}

void GbaNetplayHost::request_return_to_lobby() { failed_ = true; }

// ---- delay mode ----

void GbaNetplayHost::sample(u32 tick, TarnInputSample* out) {
    std::memset(out, 0, sizeof *out);
    out->valid = 1;
    out->tick = tick;
    out->length = 2;
    // Without a row source the packet still goes out as valid, with no keys pressed.
    if (!input) return;
    const u16 row = input(tick);
    out->data[0] = static_cast<u8>(row);
    out->data[1] = static_cast<u8>((row >> 8) & 7);
}

void GbaNetplayHost::deliver(u32 tick, const TarnInputSample* samples, int slot_count) {
    if (ignore_deliveries_) return;
    // This bound protects the fixed array below; publish then checks that the count equals the
    // session's seats.
    if (slot_count < 1 || slot_count > static_cast<int>(kMaxSeats)) {
        fail("invalid GBA seat count");
        return;
    }
    TarnRbFrame rows[kMaxSeats] = {};
    for (int slot = 0; slot < slot_count; ++slot) {
        const TarnInputSample& s = samples[slot];
        rows[slot].tick = tick;
        rows[slot].present = 1;
        if (!s.valid || (s.length != 0 && s.length != 2) || (s.length == 2 && s.data[1] > 7)) {
            fail("invalid GBA controller packet");
            return;
        }
        if (s.length == 2) rows[slot].buttons = static_cast<u16>(s.data[0] | (s.data[1] << 8));
    }
    publish(tick, rows, slot_count, false);
}

bool GbaNetplayHost::try_delay_frame(TarnSession* session) {
    if (session == nullptr || failed_ || replaying_) return false;
    tarn_session_pump(session);
    // Admission hands the rows to deliver, which publishes them, so the tick can run straight
    // after. The netcode session advances only once the tick has succeeded.
    if (tarn_session_try_admit(session, sim_tick_) != 1) return false;
    if (!run_published_tick()) return false;
    tarn_session_advance(session);
    return true;
}

void GbaNetplayHost::resend_delay_confirmations(TarnSession* session) {
    if (session == nullptr || failed_) return;
    // Admission may call deliver during this call; the flag makes it drop those rows, so nothing
    // is left published.
    ignore_deliveries_ = true;
    tarn_session_pump(session);
    tarn_session_try_admit(session, sim_tick_);
    ignore_deliveries_ = false;
}

// ---- output ----

bool GbaNetplayHost::take_output(u32 seat, GbaNetplayOutput& output) {
    if (seat >= rows_.size()) throw std::out_of_range("unknown local input seat");
    if (!frame_ready_ || replaying_ || published_ || failed_) return false;
    GbaInstance& console = session_.input_machine(seat);
    // The counter has already moved past the tick that produced this picture.
    output.tick = sim_tick_ - 1;
    output.machine = console.machine_id;
    output.frame.resize(GbaNetplayOutput::kFrameBytes);
    std::memcpy(output.frame.data(), console.ppu->latched_framebuffer(), GbaNetplayOutput::kFrameBytes);
    output.samples.clear();
    output.blocks.clear();
    s16 buffer[1024];
    for (;;) {
        u32 rate = 0;
        const u32 got = console.bus->audio.drain_sample_block(buffer, 1024, rate);
        if (got == 0) break;
        output.samples.insert(output.samples.end(), buffer, buffer + got);
        // Neighbouring drains at one rate merge into one block: 1024 and 300 samples at 32768,
        // then 200 at 65536, give counts of 1324 and 200.
        if (!output.blocks.empty() && output.blocks.back().key == rate) output.blocks.back().count += got;
        else output.blocks.push_back({rate, got});
    }
    // Clears the sound of the other consoles too, which was not drained above. Clearing
    // frame_ready_ then makes a second call for the same tick return false.
    session_.discard_audio_output();
    frame_ready_ = false;
    return true;
}

}  // namespace vantle
