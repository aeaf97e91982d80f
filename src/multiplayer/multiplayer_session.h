// Two to four consoles in one process, advanced in lockstep on one session clock on the
// caller's thread and joined by one link medium on their serial ports. The runtime keeps one
// register file and one set of timing counters, so the session swaps each console's contexts,
// bus and picture unit in and out around every guest dispatch; between calls the runtime
// state is the caller's.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gba/link_hub.h"
#include "gba/mp2k.h"
#include "gba/wireless_domain.h"
#include "multiplayer/gba_instance.h"
#include "multiplayer/session_config.h"
#include "multiplayer/session_state_layout.h"

namespace vantle {

class GbaMultiplayerSession {
public:
    static constexpr u64 kFrameCycles = 280896;
    static constexpr u32 kSliceCycles = 63;
    static constexpr u32 kMaxConsoles = 4;  // the rules refuse more

    // How one console's next dispatch runs.
    enum class DispatchMode { instruction, ram_instruction, slice };

    // Throws std::invalid_argument with the rules' message for a refused configuration.
    explicit GbaMultiplayerSession(GbaSessionConfig config);
    ~GbaMultiplayerSession();
    GbaMultiplayerSession(const GbaMultiplayerSession&) = delete;
    GbaMultiplayerSession& operator=(const GbaMultiplayerSession&) = delete;

    // Runs every console until the session clock reaches target.
    void run_until(u64 target);
    // One input row per seat (bit n set = key n pressed), then one video frame.
    void run_frame(std::span<const u16> rows);

    GbaInstance& machine(u32 id);
    const GbaInstance& machine(u32 id) const;
    GbaInstance& input_machine(u64 seat);
    const std::vector<std::unique_ptr<GbaInstance>>& instances() const { return instances_; }
    const GbaSessionConfig& config() const { return config_; }
    u64 clock() const { return clock_; }

    // Drops the sound every console has produced and not yet handed out.
    void discard_audio_output();
    gba::GbaLinkHub& cable();
    std::vector<u8> link_state() const;

    // The wireless adapters of a wireless session, else null.
    gba::GbaWirelessDomain* wireless() { return wireless_.get(); }

    // The session state blob "GBSS". save_state throws when the state cannot be written (and
    // then leaves the layout alone); load_state takes only a blob of this very configuration,
    // and on false (message in `error` when given) the session is exactly as it was. After its
    // first load a session also holds the memory of a second set of consoles, which every
    // later load fills.
    std::vector<u8> save_state(GbaSessionStateLayout* layout = nullptr) const;
    // The same blob written into the memory `blob` holds (a snapshot slot, a scratch buffer),
    // so a tick's save allocates nothing once the buffer has grown; after a throw it is empty.
    void save_state_into(std::vector<u8>& blob, GbaSessionStateLayout* layout = nullptr) const;
    // The same, returning the blob's state_digest, taken while the blob is written.
    u32 save_state_and_digest_into(std::vector<u8>& blob, GbaSessionStateLayout* layout = nullptr) const;
    bool load_state(std::span<const u8> blob, std::string* error = nullptr);
    static u32 state_digest(std::span<const u8> bytes);
    u32 state_hash() const;
    static GbaSessionDigestParts state_hash_parts(std::span<const u8> blob, const GbaSessionStateLayout& layout);
    // The parts of the current state, each digested from its own sections.
    GbaSessionDigestParts state_hash_parts() const;

    void bind(GbaInstance& instance);
    void capture(GbaInstance& instance);

    // The dispatch a console gets next, and the end of a look-ahead slice begun now.
    DispatchMode dispatch_mode(const GbaInstance& instance) const;
    u64 slice_limit(u64 target) const;

    // Scheduler settings, written by the session's owner after construction.
    u8 lookahead = 0;
    u8 return_yield = 1;
    u8 fast_device_tick = 1;
    u32 lookahead_budget = 0;

    // Counts of the last run_until, for the profile line and the benchmark.
    struct Counts {
        u64 dispatches = 0;
        u64 passes = 0;  // passes that advanced the clock
    };
    const Counts& counts() const { return counts_; }

private:
    struct Profile;
    void run_pass(u64 target, Profile* profile);
    void dispatch(GbaInstance& instance, u64 target);
    // `owned`: the console's devices may tick without binding it; `short_of_events`: the kept
    // events say the tick reaches none of the console's.
    void tick_devices(GbaInstance& instance, u32 cycles, bool owned, bool short_of_events);
    bool owned_tick(const GbaInstance& instance, u32 cycles) const;
    // Whether a run may take its decisions once, as it begins (RunPlan).
    bool run_is_closed() const;
    void plan_run();
    // The end of a slice of at most `cycles` begun now.
    u64 slice_end(u64 target, u32 cycles) const;
    u64 next_event_horizon() const;
    // The session clock of the nearest next device event of any console.
    u64 nearest_device_event() const;
    [[gnu::noinline]] u64 renew_device_events(u64 io_writes) const;
    bool device_events_hold() const;
    // Whether the kept events still hold once the devices move to session time `until`.
    bool device_events_stay(u64 until) const;
    u64 io_writes() const;
    static bool owns_private_memory(const void* owner, const gba::GbaBus& bus);
    std::vector<u8> medium_state() const;
    // save_state_into, and the blob's digest when `digest` (else 0).
    u32 write_state(std::vector<u8>& blob, GbaSessionStateLayout* layout, bool digest) const;
    void plug_medium();
    const gba::GbaCartridgeScan& cartridge_scan_of(GbaInstance& instance);
    // A session of this configuration as the constructor leaves it, for a load to fill:
    // the standby renewed when there is one.
    std::unique_ptr<GbaMultiplayerSession> take_standby();
    void renew();

    GbaSessionConfig config_;
    std::vector<std::unique_ptr<GbaInstance>> instances_;
    std::unique_ptr<gba::GbaLinkHub> hub_;
    std::unique_ptr<gba::GbaWirelessDomain> wireless_;
    // The searches of the image the consoles run (sound driver, clock), done once: a load
    // gives their answers to every fresh console instead of searching the image again.
    struct KeptCartridge {
        const u8* rom = nullptr;
        u64 size = 0;
        gba::GbaCartridgeScan scan;
    };
    KeptCartridge kept_cartridge_;
    // The consoles a load replaced or a refused load filled, kept so the next load builds its
    // fresh session in their memory instead of allocating (and faulting in) new memory.
    std::unique_ptr<GbaMultiplayerSession> standby_;
    mutable std::atomic<std::size_t> last_blob_bytes_{0};  // a save's size, reserved by the next
    // The devices' next events, kept inside run_until while no console's I/O registers are
    // written and no device tick reaches one (slice_limit asks before every dispatch, the
    // horizon once a pass, and most dispatches write no register).
    struct DeviceEvents {
        bool kept = false;  // inside run_until: answers may be kept
        bool valid = false;
        u64 io_writes = 0;
        // Session clock of each console's next event (~0 when none) and the nearest of them:
        // as the devices count down towards their events, the session clock counts up to them.
        std::array<u64, kMaxConsoles> at{};
        u64 nearest = ~u64{0};
    };
    mutable DeviceEvents device_events_;
    // What a run decides as it begins. A closed run is one in which no host code but the
    // session's own can run: no hook in any console's context, no cartridge-read or write hook
    // on any bus, the run's own slice check, no dispatch observer, every console wired as built.
    // Guest code and devices can install no hook and rewire nothing, so in such a run the
    // dispatch mode, the slice length and the device ticks' path stay as decided, and a
    // register write lands on the bus of the console that runs or ticks (debug builds check
    // each use). Any other run decides at each use.
    struct RunPlan {
        bool closed = false;
        DispatchMode mode = DispatchMode::instruction;
        bool yield_by_return = false;
        bool fixed_slices = false;        // every dispatch a slice of at most kSliceCycles
        bool owned_ticks = false;         // every console's devices may tick unbound
        bool cable_ticks = false;         // each console's serial device is its cable endpoint
    };
    RunPlan plan_;
    u64 clock_ = 0;
    u32 idle_passes_ = 0;
    Counts counts_;
};

}  // namespace vantle
