/*
 * Runs several linked consoles on one session clock, clock_. run_frame sets the keys and calls
 * run_until, which saves the caller's runtime state, settles in plan_run what can be decided once,
 * and repeats run_pass up to the target. A pass gives the consoles that are due a turn on the
 * processor, then moves the clock to the earliest awake console or device event and ticks the
 * devices by that distance. A console's newest registers are in the runtime's globals between bind
 * and capture, otherwise in its GbaInstance. Device event times are kept between passes and
 * dropped when a register write or a tick may have moved them.
 */
#include "multiplayer/multiplayer_session.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "multiplayer/session_profile.h"
#include "multiplayer/session_rules.h"
#include "multiplayer/slice_safe.h"
#include "runtime/runtime.h"

namespace vantle {

namespace {

// next_device_event answers in 32-bit cycle counts and device_event_at in 64-bit session times, so
// "no event" needs a sentinel in either width. Both are the largest value and so drop out of
// std::min.
constexpr u32 kNoEvent = 0xFFFFFFFFu;
constexpr u64 kNever = ~u64{0};
// Passes in a row that may leave the clock where it is; the 1,025th throws.
constexpr u32 kToleratedIdlePasses = 1024;
constexpr u16 kAllKeysReleased = 0x3FF;
constexpr u32 kHaltWakeCycles = 4;

// Stops at the largest u64 instead of wrapping, so a time near the end of the range cannot turn
// into an early one: the largest value less 3, plus 5, gives the largest value.
u64 saturating_add(u64 a, u64 b) { return a > ~u64{0} - b ? ~u64{0} : a + b; }

// The DMA cycles charged to a console move its clock on (nearly always there are none).
inline void settle_dma_debt(GbaInstance& instance) {
    gba::GbaIo& io = instance.bus->io;
    if (io.dma_cycle_debt == 0) [[likely]]
        return;
    // This may put the console ahead of clock_, in which case run_pass gives it no turn until the
    // session has caught up.
    instance.timing.cycles = saturating_add(instance.timing.cycles, io.dma_cycle_debt);
    io.dma_cycle_debt = 0;
}

// The direct device paths rely on these two pointers: the serial device is the endpoint that
// plug_medium attached, and DMA goes through the console's own bus.
bool wired_as_built(const GbaInstance& instance) {
    const gba::GbaIo& io = instance.bus->io;
    return io.serial_device == instance.serial_endpoint && io.dma_bus == instance.bus.get();
}

// Host code the console's run could call: a hook in its context, a hook on its bus.
bool calls_host_code(const GbaInstance& instance) {
    // Wider than the forcing hooks of dispatch_mode: a write observer or a slice-safe THUMB
    // override does not force single instructions there, but it still keeps the run from being
    // closed, because the plan has to hold for a whole run_until call.
    const RuntimeArmContext& c = instance.context;
    const gba::GbaBus& bus = *instance.bus;
    return c.dispatch_filter != nullptr || c.thumb_alu_imm_override != nullptr || c.bus_read_override != nullptr ||
           c.ram_dispatch_hook != nullptr || c.ram_dispatch_filter != nullptr || c.force_interp_hook != nullptr ||
           c.function_entry_hook != nullptr || c.bios_hle_hook != nullptr || bus.write_observer != nullptr ||
           bus.rom_read16_override != nullptr || bus.rom_read32_override != nullptr;
}

// The smallest next event of a console's devices, kNoEvent when none is pending.
u32 next_device_event(const GbaInstance& instance) {
    const gba::GbaIo& io = instance.bus->io;
    u32 e = static_cast<u32>(std::min<unsigned>(instance.ppu->cycles_until_next_event(), kNoEvent));
    e = std::min(e, instance.bus->audio.cycles_until_next_shared_event());
    e = std::min(e, io.cycles_until_next_timer_event());
    e = std::min(e, io.cycles_until_next_sio_event());
    return e;
}

// The session clock of a console's next device event, kNever when none is pending (the
// picture unit always has one within its line).
u64 device_event_at(const GbaInstance& instance, u64 clock) {
    // The sentinel is translated before adding; clock + kNoEvent would be a finite time about four
    // billion cycles ahead.
    const u32 e = next_device_event(instance);
    return e == kNoEvent ? kNever : saturating_add(clock, e);
}

// The caller's runtime state, put back however run_until ends.
class CallerState {
public:
    // The throw for an unfinished interrupt comes before session execution is switched on. A
    // constructor that throws runs no destructor, so nothing would switch it off again.
    CallerState(gba::GbaBus* bus, gba::GbaPpu* ppu) : bus_(bus), ppu_(ppu) {
        runtime_capture_arm_context(arm_);
        if (arm_.irq_nest_depth != 0) throw std::logic_error("session execution from a legacy IRQ handler");
        runtime_capture_timing_context(timing_);
        runtime_session_execution(true);
    }
    // Runs on a normal return and during unwinding alike. The resumable context is cleared because
    // it points into a GbaInstance, and because run_until takes a remaining one for a nested call.
    ~CallerState() {
        runtime_set_resumable_context(nullptr);
        runtime_session_execution(false);
        runtime_restore_arm_context(arm_);
        runtime_restore_timing_context(timing_);
        set_active_bus(bus_);
        set_active_ppu(ppu_);
    }
    CallerState(const CallerState&) = delete;
    CallerState& operator=(const CallerState&) = delete;

private:
    gba::GbaBus* bus_;
    gba::GbaPpu* ppu_;
    RuntimeArmContext arm_;
    RuntimeTimingContext timing_;
};


}  // namespace

struct GbaMultiplayerSession::Profile {
    SessionProfileTimes times;
};

// Reads config_ throughout, since the parameter has been moved from. Validation comes before a
// console is built, and the medium comes last because plug_medium looks the machines up by ID.
GbaMultiplayerSession::GbaMultiplayerSession(GbaSessionConfig config) : config_(std::move(config)) {
    std::string message;
    if (!validate_multiplayer_mvp(config_, &message)) throw std::invalid_argument(message);
    for (const GbaMachineDescriptor& d : config_.machines) instances_.push_back(std::make_unique<GbaInstance>(d));
    plug_medium();
}

// The medium goes first, while the consoles still hold raw pointers to its endpoints, so a
// console's destruction must not use its serial device.
GbaMultiplayerSession::~GbaMultiplayerSession() {
    hub_.reset();
    wireless_.reset();
    instances_.clear();
}

// Creates one medium for the first link group and leaves the other pointer empty; later code tells
// cable from wireless by that. An endpoint's number is the position in machine_ids, not the ID:
// with {7, 3}, machine 7 gets endpoint 0.
void GbaMultiplayerSession::plug_medium() {
    const GbaLinkGroup& link = config_.links.front();
    const u64 n = link.machine_ids.size();
    if (link.medium == GbaLinkGroup::kWireless) wireless_ = std::make_unique<gba::GbaWirelessDomain>(n);
    else hub_ = std::make_unique<gba::GbaLinkHub>(n);
    for (u64 i = 0; i < n; ++i) {
        GbaInstance& instance = machine(link.machine_ids[i]);
        instance.serial_endpoint = wireless_ != nullptr ? static_cast<gba::GbaSerialDevice*>(&wireless_->endpoint(i))
                                                        : &hub_->endpoint(i);
        instance.bus->io.set_serial_device(instance.serial_endpoint);
    }
}

// The const overload does the search. The cast is legal because the consoles themselves are not
// const objects.
GbaInstance& GbaMultiplayerSession::machine(u32 id) {
    return const_cast<GbaInstance&>(std::as_const(*this).machine(id));
}

const GbaInstance& GbaMultiplayerSession::machine(u32 id) const {
    for (const auto& instance : instances_)
        if (instance->machine_id == id) return *instance;
    throw std::out_of_range("unknown GBA machine ID");
}

// Throws std::out_of_range both for a seat past the end and for a seat whose ID has no console.
GbaInstance& GbaMultiplayerSession::input_machine(u64 seat) { return machine(config_.seats.at(seat)); }

void GbaMultiplayerSession::discard_audio_output() {
    for (auto& instance : instances_) instance->bus->audio.drop_unread_output();
}

gba::GbaLinkHub& GbaMultiplayerSession::cable() {
    if (hub_ == nullptr) throw std::logic_error("wireless session has no cable");
    return *hub_;
}

std::vector<u8> GbaMultiplayerSession::link_state() const { return medium_state(); }

// Relies on plug_medium having created one of the two: when wireless_ is empty, hub_ is set.
std::vector<u8> GbaMultiplayerSession::medium_state() const {
    return wireless_ != nullptr ? wireless_->save_state() : hub_->save_state();
}

// Loads a console into the runtime's globals, which hold its newest state until capture copies it
// back. A change made to instance.context between the two would be overwritten by that capture.
void GbaMultiplayerSession::bind(GbaInstance& instance) {
    // run_until validated each context as it began, and only captures have written them since.
    runtime_restore_valid_arm_context(instance.context);
    runtime_set_resumable_context(&instance.context);
    runtime_bind_console(*instance.bus, *instance.ppu, instance.timing);
}

void GbaMultiplayerSession::capture(GbaInstance& instance) {
    runtime_capture_arm_context(instance.context);
    runtime_capture_timing_context(instance.timing);
}

// Picks how far one dispatch may go. A forcing hook or a lookahead of 0 gives a single
// instruction; a RAM hook that wants the current pc gives one too, but dispatch then still allows
// a yield on return; otherwise a slice runs.
GbaMultiplayerSession::DispatchMode GbaMultiplayerSession::dispatch_mode(const GbaInstance& instance) const {
    const RuntimeArmContext& c = instance.context;
    const gba::GbaBus& bus = *instance.bus;
    const bool forced = c.dispatch_filter != nullptr ||
                        (c.thumb_alu_imm_override != nullptr && instance.thumb_override_slice_safe == 0) ||
                        c.bus_read_override != nullptr || c.force_interp_hook != nullptr ||
                        c.function_entry_hook != nullptr || c.bios_hle_hook != nullptr ||
                        bus.rom_read16_override != nullptr || bus.rom_read32_override != nullptr;
    if (forced || lookahead == 0) return DispatchMode::instruction;
    const u32 pc = c.cpu.R[15];
    // One unsigned comparison covers 0x02000000 to 0x03FFFFFF: a lower pc such as 0x01FFFFFC wraps
    // to 0xFFFFFFFC and fails. Without a filter, the hook gets any pc in that range.
    if (c.ram_dispatch_hook != nullptr && pc - 0x02000000u < 0x02000000u &&
        (c.ram_dispatch_filter == nullptr || c.ram_dispatch_filter(pc, (c.cpu.cpsr & ARM_PSR_T) != 0) != 0))
        return DispatchMode::ram_instruction;
    return DispatchMode::slice;
}

// The sum is compared for equality, to notice a write made since the event times were kept.
u64 GbaMultiplayerSession::io_writes() const {
    u64 n = 0;
    for (const auto& instance : instances_) n += instance->bus->io_writes;
    return n;
}

// Whether the kept event times equal the devices' own answers (debug builds check each use).
[[maybe_unused]] bool GbaMultiplayerSession::device_events_hold() const {
    u64 nearest = kNever;
    for (size_t i = 0; i < instances_.size(); ++i) {
        const u64 at = device_event_at(*instances_[i], clock_);
        if (at != device_events_.at[i]) return false;
        nearest = std::min(nearest, at);
    }
    return nearest == device_events_.nearest;
}

u64 GbaMultiplayerSession::nearest_device_event() const {
    // A register write of one console can move another's event (a transfer on the cable). A
    // closed run drops the kept events at the dispatch that writes; any other counts them here.
    if (device_events_.valid && (plan_.closed || device_events_.io_writes == io_writes())) {
        // Release builds skip the sum in a closed run, so these checks are what shows that the
        // invalidation in dispatch was enough.
        assert(device_events_.io_writes == io_writes());
        assert(device_events_hold());
        return device_events_.nearest;
    }
    return renew_device_events(io_writes());
}

// Stores the times with the write count they belong to. Since valid follows kept, a call outside
// run_until gets a fresh answer that is not reused.
u64 GbaMultiplayerSession::renew_device_events(u64 writes) const {
    DeviceEvents& d = device_events_;
    d.nearest = kNever;
    for (size_t i = 0; i < instances_.size(); ++i) {
        d.at[i] = device_event_at(*instances_[i], clock_);
        d.nearest = std::min(d.nearest, d.at[i]);
    }
    d.io_writes = writes;
    d.valid = d.kept;
    return d.nearest;
}

// Each device's next event counts down with its clock, so a tick short of every kept event
// leaves each the same event at the same session time. The cable's transfers are such events
// too; a tick that reaches one, or a register write, asks the devices again.
bool GbaMultiplayerSession::device_events_stay(u64 until) const {
    // The comparison is strict: with nearest at 1200, a tick to 1199 keeps the times and a tick to
    // 1200 does not, because that event then happens. A wireless session has no hub_ and asks
    // again after a tick.
    const DeviceEvents& d = device_events_;
    return d.valid && hub_ != nullptr && until < d.nearest;
}

u64 GbaMultiplayerSession::slice_limit(u64 target) const {
    // The cable is asked for a length when there is both a budget and a hub; otherwise the fixed
    // kSliceCycles applies.
    const u32 d = lookahead_budget != 0 && hub_ != nullptr ? hub_->safe_lookahead(lookahead_budget) : kSliceCycles;
    return slice_end(target, d);
}

// Returns an absolute session time. At clock 1000 with target 1500, a length of 200 and the
// nearest event at 1150, it is 1150. The target must not be below clock_, or the subtraction
// wraps; clamping the length before adding keeps the sum from overflowing.
u64 GbaMultiplayerSession::slice_end(u64 target, u32 cycles) const {
    return std::min(clock_ + std::min<u64>(cycles, target - clock_), nearest_device_event());
}

// A run counts as closed when the standard slice check is installed, no pc is being observed, and
// no console has a host hook or changed wiring. A different slice check, or none, makes it open.
bool GbaMultiplayerSession::run_is_closed() const {
    if (runtime_slice_safe_check() != &multiplayer_slice_safe) return false;
    if (g_runtime_observed_pc_count != 0 && g_runtime_dispatch_observer != nullptr) return false;
    return std::none_of(instances_.begin(), instances_.end(), [](const auto& instance) {
        return calls_host_code(*instance) || !wired_as_built(*instance);
    });
}

// Must follow the installation of the slice check in run_until, because run_is_closed compares
// against it. In an open run the plan keeps its defaults, and mode, ownership and horizon are
// worked out at each use.
void GbaMultiplayerSession::plan_run() {
    plan_ = {};
    runtime_session_hookless_run(false);
    if (!run_is_closed()) return;
    plan_.closed = true;
    runtime_session_hookless_run(true);
    plan_.mode = lookahead != 0 ? DispatchMode::slice : DispatchMode::instruction;
    plan_.yield_by_return = lookahead != 0 && return_yield != 0;
    // With a budget the cable decides each slice's length.
    plan_.fixed_slices = lookahead != 0 && (lookahead_budget == 0 || hub_ == nullptr);
    plan_.cable_ticks = hub_ != nullptr;  // wired as built: the hub's endpoints
    // Asked for one cycle, as the real tick lengths are not known yet; tick_devices asserts that
    // the answer also fits the length it is given.
    plan_.owned_ticks = std::all_of(instances_.begin(), instances_.end(),
                                    [this](const auto& instance) { return owned_tick(*instance, 1); });
}

// Whether the devices can be ticked without first loading the console into the runtime's globals.
bool GbaMultiplayerSession::owned_tick(const GbaInstance& instance, u32 cycles) const {
    return fast_device_tick != 0 && wired_as_built(instance) && instance.context.bus_read_override == nullptr &&
           session_ticks_unbound(*instance.bus, cycles);
}

// One turn on the processor: bind, choose the length, run, capture. run_pass calls this for an
// awake console that is not ahead of the session, so setting its clock to clock_ cannot turn it
// back.
void GbaMultiplayerSession::dispatch(GbaInstance& instance, u64 target) {
    const u64 writes = instance.bus->io_writes;
    instance.timing.cycles = clock_;
    bind(instance);
    assert(!plan_.closed || (run_is_closed() && dispatch_mode(instance) == plan_.mode));
    bool yield_by_return = plan_.yield_by_return;
    if (plan_.fixed_slices) [[likely]] {
        // plan_run sets fixed_slices just for a closed run with lookahead where the cable does not
        // decide the length, so the mode need not be chosen here.
        runtime_session_begin_closed_slice(slice_end(target, kSliceCycles));
    } else {
        switch (plan_.closed ? plan_.mode : dispatch_mode(instance)) {
            case DispatchMode::instruction: runtime_session_begin_instruction(); break;
            case DispatchMode::ram_instruction:
                runtime_session_begin_instruction();
                yield_by_return = return_yield != 0;
                break;
            case DispatchMode::slice:
                if (plan_.closed) runtime_session_begin_closed_slice(slice_limit(target));
                else runtime_session_begin_slice(slice_limit(target));
                yield_by_return = plan_.closed ? plan_.yield_by_return : return_yield != 0;
                break;
        }
    }
    runtime_set_return_yield(yield_by_return);
    ++counts_.dispatches;
    try {
        if (plan_.closed) runtime_dispatch_closed(g_cpu.R[15]);
        else runtime_dispatch(g_cpu.R[15]);
        runtime_dispatch_suspended();  // puts a suspended pc back into R15
    } catch (const RuntimeDispatchYield&) {
    } catch (...) {
        // A yield is an ordinary end of a turn. Any other exception goes on to the caller, but the
        // registers are saved first so that the instance shows where the console stopped.
        capture(instance);
        throw;
    }
    capture(instance);
    // In a closed run only this console's registers can have been written.
    if (instance.bus->io_writes != writes) device_events_.valid = false;
}

// Takes the first of three ways that applies: counting alone when no event is reached, ticking the
// devices unbound, or ticking them with the console bound. The emulated clock must advance once in
// each.
void GbaMultiplayerSession::tick_devices(GbaInstance& instance, u32 cycles, bool owned, bool short_of_events) {
    assert(owned == owned_tick(instance, cycles));
    if (owned && short_of_events) {
        // Counting charges no DMA and writes no register.
        [[maybe_unused]] const u64 writes = instance.bus->io_writes;
        // The last argument is false when the endpoint is ticked by the direct call below, whose
        // cast relies on plan_run having found the wiring as built.
        runtime_session_count_devices(*instance.bus, *instance.ppu, cycles, !plan_.cable_ticks);
        // The endpoint's own tick, called directly.
        if (plan_.cable_ticks) static_cast<gba::GbaLinkHub::Endpoint&>(*instance.serial_endpoint).tick(cycles);
        instance.bus->rtc.advance_emulated_clock(cycles);
        assert(instance.bus->io.dma_cycle_debt == 0 && instance.bus->io_writes == writes);
        return;
    }
    // This may decline by returning false, and the bound path then ticks the full length. R15
    // comes from the saved context because nothing is bound here.
    if (owned && runtime_session_tick_owned_devices(*instance.bus, *instance.ppu, instance.timing,
                                                    instance.context.cpu.R[15], cycles)) {
        instance.bus->rtc.advance_emulated_clock(cycles);
    } else {
        bind(instance);
        runtime_session_tick_devices(cycles);
        instance.bus->rtc.advance_emulated_clock(cycles);
        capture(instance);
    }
    settle_dma_debt(instance);
}

// Halted consoles are left out: they get no turns, so their old clocks would hold the session
// back.
u64 GbaMultiplayerSession::next_event_horizon() const {
    u64 v = nearest_device_event();
    for (const auto& instance : instances_)
        if (!instance->bus->io.halted) v = std::min(v, instance->timing.cycles);
    return v;
}

// Turns come first because they decide how far the clock may move. From clock 1000 with consoles
// run to 1200 and 1350 and an event at 1300, v is 1200, and in the next pass only the first
// console is due.
void GbaMultiplayerSession::run_pass(u64 target, Profile* profile) {
    u64 t0 = profile != nullptr ? session_profile_now_ns() : 0;
    // The earliest clock of a console awake after its turn: in a closed run nothing a console
    // does moves another's clock or halts or wakes it.
    u64 awake = kNever;
    for (auto& owned : instances_) {
        GbaInstance& instance = *owned;
        gba::GbaIo& io = instance.bus->io;
        if (instance.timing.cycles <= clock_) {  // else ahead of the session
            if (!io.halted) {
                dispatch(instance, target);
                // Settled before awake reads this console's clock, so that DMA time delays its
                // next turn.
                settle_dma_debt(instance);
            } else if ((io.ie() & io.if_reg()) != 0) {
                // The master enable plays no part in waking; the woken console runs next time.
                io.halted = false;
                // Counted from clock_, as the console's own clock may lag after a halt: woken at
                // 1000, it is due at 1004.
                instance.timing.cycles = clock_ + kHaltWakeCycles;
            }
        }
        if (!io.halted) awake = std::min(awake, instance.timing.cycles);
    }
    u64 t1 = 0;
    if (profile != nullptr) {
        t1 = session_profile_now_ns();
        profile->times.cpu_ns += t1 - t0;
    }
    assert(!plan_.closed || std::min(awake, nearest_device_event()) == next_event_horizon());
    // An open run reads the clocks again, since a hook in a later turn may have moved an earlier
    // console's.
    const u64 v = std::min(target, plan_.closed ? std::min(awake, nearest_device_event()) : next_event_horizon());
    if (profile != nullptr) {
        const u64 t2 = session_profile_now_ns();
        profile->times.schedule_ns += t2 - t1;
        t1 = t2;
    }
    // A turn may use no cycles, so standing still is tolerated for a while. No device is ticked,
    // and the pass is not counted.
    if (v == clock_) {
        if (++idle_passes_ > kToleratedIdlePasses) throw std::logic_error("GBA dispatch made no cycle progress");
        return;
    }
    if (v < clock_) throw std::logic_error("GBA session lost cycle debt");
    // The difference fits in a u32: v is no later than the nearest device event, and a picture
    // unit has one within its line.
    const u32 c = static_cast<u32>(v - clock_);
    const bool events_stay = device_events_stay(v);
    device_events_.valid = false;  // the devices move
    for (auto& instance : instances_) {
        assert(!plan_.closed || run_is_closed());
        const bool owned = plan_.closed ? plan_.owned_ticks : owned_tick(*instance, c);
        tick_devices(*instance, c, owned, events_stay);
    }
    // Kept against the writes counted before the tick: one made since renews them.
    if (events_stay) device_events_.valid = true;
    if (profile != nullptr) profile->times.devices_ns += session_profile_now_ns() - t1;
    // Kept event times are absolute and need no adjusting: an event at 1300 is 300 cycles off at
    // clock 1000 and 100 off at 1200.
    clock_ = v;
    idle_passes_ = 0;
    ++counts_.passes;
}

// Ends with clock_ equal to target, since run_pass limits its step to it. A console's own clock
// may stand beyond, and the next call starts from there.
void GbaMultiplayerSession::run_until(u64 target) {
    if (target < clock_) throw std::invalid_argument("session clock cannot run backwards");
    gba::GbaBus* const caller_bus = active_bus();
    gba::GbaPpu* const caller_ppu = active_ppu();
    if (runtime_has_resumable_context()) throw std::logic_error("nested multiplayer session execution");
    // bind skips this validation, so contexts changed between runs are checked here, before any
    // runtime state is switched.
    for (const auto& instance : instances_) runtime_validate_arm_context(instance->context);
    // Declared before the slice check and the kept events, so it is destroyed after them and puts
    // the caller's state back last.
    const CallerState caller(caller_bus, caller_ppu);
    // Slices run with the full slice check unless the owner has installed a check of its own;
    // the one before is back however the run ends.
    std::optional<SliceSafeCheckScope> slice_check;
    if (runtime_slice_safe_check() == nullptr) slice_check.emplace();
    runtime_session_private_memory_owner(this, target, &owns_private_memory);
    runtime_session_keep_cartridge_answers();
    // Device events are kept only while this call runs: between calls the owner may change
    // any device.
    struct KeptDeviceEvents {
        KeptDeviceEvents(DeviceEvents& d, RunPlan& p) : events(d), plan(p) {
            events.kept = true;
            events.valid = false;
        }
        // The plan goes too, because hooks or wiring may change before the next call decides
        // again.
        ~KeptDeviceEvents() {
            events.kept = events.valid = false;
            plan = {};
            runtime_session_hookless_run(false);
        }
        KeptDeviceEvents(const KeptDeviceEvents&) = delete;
        KeptDeviceEvents& operator=(const KeptDeviceEvents&) = delete;
        DeviceEvents& events;
        RunPlan& plan;
    } const kept_events(device_events_, plan_);
    plan_run();
    u64 frame = 0;
    const bool measured = session_profile_begin_call(&frame);
    Profile profile;
    const u64 start_ns = measured ? session_profile_now_ns() : 0;
    counts_ = {};
    while (clock_ < target) run_pass(target, measured ? &profile : nullptr);
    if (measured)
        session_profile_print(instances_.size(), frame, session_profile_now_ns() - start_ns, profile.times,
                              counts_.dispatches, counts_.passes);
}

// Takes one row per seat, in seat order. Both checks come before a key is set, so a call they
// refuse changes nothing.
void GbaMultiplayerSession::run_frame(std::span<const u16> rows) {
    if (rows.size() != config_.seats.size()) throw std::invalid_argument("input row does not cover every session seat");
    if (clock_ > ~u64{0} - kFrameCycles) throw std::overflow_error("GBA session cycle overflow");
    for (size_t i = 0; i < rows.size(); ++i) {
        gba::GbaIo& io = machine(config_.seats[i]).bus->io;
        io.set_synthesized_keyinput(kAllKeysReleased);
        // A row has 1 for a pressed key and the key register has 0: row 0x009 becomes 0x3F6. Bits
        // above the tenth are masked off.
        io.set_keyinput(static_cast<u16>(~rows[i] & kAllKeysReleased));
    }
    run_until(clock_ + kFrameCycles);
}

// run_until hands this to the runtime as a plain function pointer, hence the untyped owner. The
// answer is false for a bus of no console here, for changed wiring, and when another picture unit
// is active.
bool GbaMultiplayerSession::owns_private_memory(const void* owner, const gba::GbaBus& bus) {
    const auto* session = static_cast<const GbaMultiplayerSession*>(owner);
    for (const auto& instance : session->instances_) {
        if (instance->bus.get() != &bus) continue;
        const gba::GbaIo& io = instance->bus->io;
        return active_ppu() == instance->ppu.get() && io.dma_bus == instance->bus.get() &&
               io.serial_device == instance->serial_endpoint;
    }
    return false;
}

}  // namespace vantle
