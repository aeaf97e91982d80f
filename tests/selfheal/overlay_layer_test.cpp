// The overlay layer around a fake compile job: the states of a key, the adoption modes, replay
// activation, native dispatch, the stop, RAM code that changes, and the interpreter bridge
// handing over to healed code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "overlay_fixture.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/overlay_layer_internal.h"
#include "selfheal/selfheal_internal.h"

namespace {

using bridge_fixture::kRom;

// Drives the overlay layer with a compile job that builds nothing: it records the request and
// hands back an ordinary C++ function as the native code. Layer resets the global state, installs
// that job and starts the loader; a test then asks for a key, lets the worker finish, drains on
// its own thread and dispatches. While hold is set the job blocks, so a test can look at keys in
// flight or stop the layer during a compile. The job pointer, the counters and the environment are
// global, so only one Layer may live at a time.
constexpr u32 kHealable = 0x08000100;
constexpr u32 kOther = 0x08000200;
constexpr u32 kBroken = 0x08000300;  // the fake job fails it

// What the fake job was asked and the native function it hands out.
struct FakeJob {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<vantle::OverlayWorkItem> calls;  // pc, thumb, image fields and snapshot size
    bool hold = false;                           // the job waits until released
    // Counts jobs from their entry to the end of their wait. Both changes happen under mtx, so a
    // thread that holds mtx sees it above zero only while a job is held.
    std::atomic<int> running{0};
};
FakeJob* g_fake = nullptr;

std::atomic<u64> g_native_runs{0};
// Layer does not reset this, so it keeps the value of the last native run, even one from an
// earlier test.
u32 g_resume_seen = 0xFFFFFFFF;
void native_function() {
    ++g_native_runs;
    g_resume_seen = g_runtime_resume_pc;
}

bool fake_job(const vantle::OverlayWorkItem& item, const vantle::OverlayCacheDir&, const vantle::GbaOverlayCallbacks*,
              bool, vantle::HealBackend, vantle::OverlayCompiled* result, std::string* error) {
    FakeJob& fake = *g_fake;
    {
        std::unique_lock<std::mutex> lock(fake.mtx);
        vantle::OverlayWorkItem seen;
        seen.pc = item.pc;
        seen.thumb = item.thumb;
        seen.image = item.image;
        seen.image_size = item.image_size;
        seen.image_base = item.image_base;
        seen.own_copy.resize(item.own_copy.size());
        // Recorded before the wait, so job_calls() includes a job that is still held, and a
        // failing key counts like a healed one.
        fake.calls.push_back(std::move(seen));
        ++fake.running;
        fake.cv.notify_all();
        // Sleeping gives up mtx, so hold(), release() and job_calls() keep working while the job
        // is stuck here. With hold unset the job passes straight through.
        fake.cv.wait(lock, [&] { return !fake.hold; });
        --fake.running;
    }
    if (item.pc == kBroken) {
        if (error != nullptr) *error = "fake failure";
        return false;
    }
    *result = {item.pc, item.thumb, 0x1234, item.pc + 8, nullptr, &native_function};
    return true;
}

class EnvSwitch {
public:
    EnvSwitch(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    // Removes the variable instead of putting an earlier value back, so two nested switches of one
    // name would both end with the inner one.
    ~EnvSwitch() { ::unsetenv(name_); }
    EnvSwitch(const EnvSwitch&) = delete;
    EnvSwitch& operator=(const EnvSwitch&) = delete;

private:
    const char* name_;
};

// The member order matters: the cache switch takes its path from f.scratch, so f comes first. The
// destructor body stops the loader before any member is destroyed.
struct Layer {
    overlay_fixture::Fixture f;
    FakeJob fake;
    EnvSwitch cache{"VANTLE_HEAL_CACHE", (f.scratch / "cache").c_str()};

    Layer() {
        vantle::overlay_layer_reset_for_tests();
        // Set before the job is installed, because fake_job dereferences it without a check.
        g_fake = &fake;
        vantle::install_overlay_compile_job(&fake_job);
        g_native_runs = 0;
        vantle::overlay_loader_init("", "rom", nullptr);
    }
    ~Layer() {
        // Shutdown waits for the compile under way, so a job still held would hang it. g_fake is
        // cleared last because the worker may use it until shutdown returns.
        release();
        vantle::overlay_loader_shutdown();
        vantle::install_overlay_compile_job(nullptr);
        vantle::overlay_layer_reset_for_tests();
        g_fake = nullptr;
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    std::size_t job_calls() {
        std::lock_guard<std::mutex> lock(fake.mtx);
        return fake.calls.size();
    }
    void hold() {
        std::lock_guard<std::mutex> lock(fake.mtx);
        fake.hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(fake.mtx);
        fake.hold = false;
        fake.cv.notify_all();
    }
    // Needs hold() and a queued key first. Without the hold a job raises and lowers running under
    // one lock, and this wait could sleep forever.
    void wait_running() {
        std::unique_lock<std::mutex> lock(fake.mtx);
        fake.cv.wait(lock, [&] { return fake.running.load() > 0; });
    }
    // Drains until nothing is in flight (the worker finished everything queued).
    void settle() {
        // Results are taken over by the drain on this thread, so a key the worker has finished
        // stays in flight until the next pass. 5000 passes of at least 1 ms give a stuck worker
        // five seconds or more.
        for (int k = 0; k < 5000; ++k) {
            vantle::overlay_drain_ready();
            u64 inflight = 0;
            vantle::overlay_counters(nullptr, nullptr, &inflight, nullptr);
            if (inflight == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the worker never finished";
    }
    u64 counter(int which) {
        u64 values[4] = {};
        vantle::overlay_counters(&values[0], &values[1], &values[2], &values[3]);
        return values[which];
    }
};

// Indexes into the array that counter() fills, so the order must stay that of the arguments of
// overlay_counters: kInflight is 2, the third pointer, which settle() passes too.
enum Counter { kHealed, kNativeCalls, kInflight, kFailed };

}  // namespace

TEST(overlay_layer, KeyMovesFromQueuedToHealedOrFailed) {
    Layer l;
    l.hold();
    EXPECT_FALSE(vantle::overlay_request_compile(kHealable, false));
    EXPECT_FALSE(vantle::overlay_request_compile(kHealable | 1, false)) << "bit 0 is ignored; still in flight";
    EXPECT_FALSE(vantle::overlay_request_compile(kBroken, false));
    // Three requests make two keys, since 0x08000101 falls together with 0x08000100.
    EXPECT_EQ(l.counter(kInflight), 2u);
    l.release();
    l.settle();
    EXPECT_EQ(l.job_calls(), 2u) << "a key in flight is not queued again";
    u64 calls = 99;
    EXPECT_TRUE(vantle::overlay_query(kHealable, false, &calls));
    EXPECT_EQ(calls, 0u);
    EXPECT_FALSE(vantle::overlay_query(kHealable, true, nullptr)) << "THUMB at the same address is another key";
    EXPECT_EQ(l.counter(kFailed), 1u);

    EXPECT_TRUE(vantle::overlay_request_compile(kHealable, false));
    EXPECT_FALSE(vantle::overlay_request_compile(kBroken, false));
    l.settle();
    EXPECT_EQ(l.job_calls(), 2u) << "healed and failed keys are never compiled again";
}

TEST(overlay_layer, RequestsWithoutACodeImageFail) {
    struct Case {
        const char* what;
        u32 pc;
        const char* ram_switch;  // null: unset
        bool queued;
    };
    const u32 rom_end = kRom + 0x10000;
    const Case cases[] = {
        {"last ROM halfword", rom_end - 2, nullptr, true},
        {"past the ROM", rom_end, nullptr, false},
        {"cartridge mirror", 0x0A000100, nullptr, false},
        {"BIOS without a BIOS copy", 0x3FFC, nullptr, false},
        {"EWRAM, switch unset", 0x02000000, nullptr, false},
        {"EWRAM, switch 0", 0x02000000, "0", false},
        {"past IWRAM", 0x03008000, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer l;
        std::optional<EnvSwitch> ram;
        if (c.ram_switch != nullptr) ram.emplace("VANTLE_RAM_OVERLAY_HEAL", c.ram_switch);
        EXPECT_FALSE(vantle::overlay_request_compile(c.pc, false));
        // The job is not held, yet a queued key must still be in flight here, because nothing has
        // been drained. A refused key is counted as failed within the request itself and never
        // reaches the job.
        EXPECT_EQ(l.counter(kInflight), c.queued ? 1u : 0u);
        EXPECT_EQ(l.counter(kFailed), c.queued ? 0u : 1u);
        l.settle();
        EXPECT_EQ(l.job_calls(), c.queued ? 1u : 0u);
    }
}

TEST(overlay_layer, RamCodeCompilesAtOnceAndIsDroppedWhenRewritten) {
    Layer l;
    EnvSwitch ram("VANTLE_RAM_OVERLAY_HEAL", "1");
    for (const u32 pc : {0x0203FFF0u, 0x03007FF0u}) {
        SCOPED_TRACE(pc);
        EXPECT_TRUE(vantle::overlay_request_compile(pc, true)) << "compiled on this thread";
        ASSERT_FALSE(l.fake.calls.empty());
        // A RAM item carries a snapshot of the whole block instead of an image pointer: 0x40000
        // bytes for EWRAM, 0x8000 for IWRAM.
        EXPECT_EQ(l.fake.calls.back().own_copy.size(), pc < 0x03000000 ? 0x40000u : 0x8000u);
        EXPECT_EQ(l.fake.calls.back().image, nullptr);
        EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(pc, 1), 1);
        // The guest writes over the function: the overlay is no longer its code.
        l.f.console.bus->write8(pc + 7, 0x5A);
        // The write hit the last byte below the pc + 8 that the fake job returns, 0x0203FFF7 for
        // the first address, so one changed byte at the edge is enough.
        EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(pc, 1), 0);
        EXPECT_FALSE(vantle::overlay_query(pc, true, nullptr));
        EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(pc, 1), 0) << "dropped, not remembered";
    }
}

TEST(overlay_layer, NativeDispatchCountsAndClearsTheResumeLabel) {
    Layer l;
    EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kHealable, 0), 0) << "nothing healed yet";
    ASSERT_TRUE(vantle::overlay_request_compile(kHealable, false));
    // Plants a label that is not 0. native_function records what it sees on entry, so dispatch
    // must clear the label before the call and not after it.
    g_runtime_resume_pc = 0x08000104;
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kHealable, 0), 1);
    EXPECT_EQ(g_resume_seen, 0u);
    // The runtime's dispatch finds it after its static tables.
    g_cpu.cpsr &= ~ARM_PSR_T;
    runtime_dispatch(kHealable);
    EXPECT_EQ(g_native_runs.load(), 2u);
    u64 calls = 0;
    EXPECT_TRUE(vantle::overlay_query(kHealable, false, &calls));
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(l.counter(kNativeCalls), 2u);
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kHealable, 1), 0) << "not as THUMB";
}

TEST(overlay_layer, ParkedResultsWaitForAdoption) {
    Layer l;
    EXPECT_TRUE(vantle::overlay_adopt_parked().empty());
    vantle::overlay_set_adoption_mode(vantle::OverlayAdoptionMode::Park);
    vantle::overlay_request_compile(kHealable, false);
    vantle::overlay_request_compile(kOther, true);
    l.settle();
    EXPECT_TRUE(vantle::overlay_active_keys().empty());
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kHealable, 0), 0);
    EXPECT_EQ(vantle::overlay_adopt_parked(), (std::vector<u64>{vantle::overlay_key(kHealable, false),
                                                                vantle::overlay_key(kOther, true)}));
    EXPECT_EQ(vantle::self_heal_overlay_try_dispatch(kHealable, 0), 1);

    // No overlay_adopt_parked() follows this request, so only the change of mode can make the key
    // active.
    vantle::overlay_request_compile(0x08000400, false);
    l.settle();
    vantle::overlay_set_adoption_mode(vantle::OverlayAdoptionMode::Immediate);
    EXPECT_TRUE(vantle::overlay_query(0x08000400, false, nullptr)) << "leaving park mode adopts";
}

TEST(overlay_layer, ReplayModeQueuesNothingButSyncStillCompiles) {
    Layer l;
    vantle::overlay_set_adoption_mode(vantle::OverlayAdoptionMode::Replay);
    EXPECT_FALSE(vantle::overlay_request_compile(kHealable, false));
    // The counts are unsigned, so a sum of 0 means the request left no trace. The key is not
    // marked as failed and can still be compiled below.
    EXPECT_EQ(l.counter(kInflight) + l.counter(kFailed) + l.counter(kHealed), 0u);
    EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
    EXPECT_TRUE(vantle::overlay_request_compile(kHealable, false));
}

TEST(overlay_layer, ReplayActivationForcesTheSet) {
    Layer l;
    const u64 healable = vantle::overlay_key(kHealable, false);
    const u64 other = vantle::overlay_key(kOther, false);
    {
        EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
        vantle::overlay_request_compile(kHealable, false);
        vantle::overlay_request_compile(kOther, false);
    }
    vantle::self_heal_overlay_try_dispatch(kHealable, 0);
    std::string error;
    // An empty set takes both entries out of dispatch but keeps them in a pool, from which a later
    // activation brings them back without a job call.
    EXPECT_TRUE(vantle::overlay_replay_set_active({}, &error));
    EXPECT_TRUE(vantle::overlay_active_keys().empty());
    EXPECT_TRUE(vantle::overlay_replay_set_active({healable}, &error));
    u64 calls = 0;
    EXPECT_TRUE(vantle::overlay_query(kHealable, false, &calls));
    EXPECT_EQ(calls, 1u) << "back from the pool with its count";

    const std::size_t before = l.job_calls();
    // kHealable is active, kOther is in the pool and 0x08000500 as THUMB is new, hence one more
    // call.
    EXPECT_TRUE(vantle::overlay_replay_set_active({healable, other, vantle::overlay_key(0x08000500, true)}, &error));
    EXPECT_EQ(l.job_calls(), before + 1) << "only the key never compiled needs the job";

    error.clear();
    const u64 broken = vantle::overlay_key(kBroken, false);
    // A key that cannot be compiled fails the call, yet the rest of the set takes effect:
    // kHealable stays active and the keys left out of the set go.
    EXPECT_FALSE(vantle::overlay_replay_set_active({healable, broken}, &error));
    EXPECT_EQ(error, "cannot make native here: 0x08000300(arm)");
    EXPECT_EQ(vantle::overlay_active_keys(), std::vector<u64>{healable});
    EXPECT_FALSE(vantle::overlay_replay_set_active({broken, vantle::overlay_key(0x0A000000, true)}, &error));
    EXPECT_EQ(error, "cannot make native here: 0x08000300(arm) 0x0A000000(thumb)");

    vantle::overlay_loader_shutdown();
    // The set before this one left kHealable out, so here it has to come back from the pool, which
    // needs no compiler.
    EXPECT_FALSE(vantle::overlay_replay_set_active({healable, vantle::overlay_key(0x08000600, false)}, &error));
    EXPECT_EQ(error, "cannot make native here: 0x08000600(arm) (self-heal recompile is disabled)");
    EXPECT_EQ(vantle::overlay_active_keys(), std::vector<u64>{healable}) << "pooled entries still move";
}

TEST(overlay_layer, ReplayActivationWaitsForAKeyInFlight) {
    Layer l;
    l.hold();
    vantle::overlay_request_compile(kHealable, false);
    l.wait_running();
    // The main thread blocks in the activation below, so another thread must let the job go. It
    // uses l by reference and has to be joined before l ends.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.release();
    });
    std::string error;
    EXPECT_TRUE(vantle::overlay_replay_set_active({vantle::overlay_key(kHealable, false)}, &error)) << error;
    releaser.join();
    EXPECT_EQ(l.job_calls(), 1u) << "the worker's result is used, not a second build of the name";
}

TEST(overlay_layer, StopInstallsTheCompileUnderWayAndDropsTheQueue) {
    Layer l;
    l.hold();
    vantle::overlay_request_compile(kHealable, false);
    vantle::overlay_request_compile(kOther, false);
    l.wait_running();
    // The 20 ms let the shutdown begin first. If the job were released earlier, the worker could
    // go on to kOther and job_calls() would be 2.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.release();
    });
    vantle::overlay_loader_shutdown();
    releaser.join();
    EXPECT_FALSE(vantle::overlay_enabled());
    EXPECT_TRUE(vantle::overlay_was_enabled());
    EXPECT_TRUE(vantle::overlay_query(kHealable, false, nullptr));
    EXPECT_FALSE(vantle::overlay_query(kOther, false, nullptr));
    EXPECT_EQ(l.counter(kInflight), 0u);
    EXPECT_EQ(l.counter(kFailed), 0u) << "a dropped request may be asked for again";
    EXPECT_EQ(l.job_calls(), 1u);
}

TEST(overlay_layer, ManyRequestsWithDrains) {
    Layer l;
    std::set<u32> asked;
    for (u32 k = 0; k < 100; ++k) {
        const u32 pc = kRom + 0x1000 + 4 * k;
        asked.insert(pc);
        vantle::overlay_request_compile(pc, false);
        vantle::overlay_drain_ready();
    }
    l.settle();
    EXPECT_EQ(l.counter(kHealed), 100u);
    EXPECT_EQ(l.job_calls(), 100u);
}

TEST(overlay_layer, BridgeStopsAtHealedCode) {
    Layer l;
    // Top-level code that branches into a healed function and never returns to its LR.
    l.f.console.put(kRom + 0x2000, bridge_fixture::kMovR0_1);
    l.f.console.put(kRom + 0x2004, bridge_fixture::branch(kRom + 0x2004, kHealable));
    l.f.console.put(kHealable, bridge_fixture::kBranchSelf);
    {
        EnvSwitch sync("VANTLE_SYNC_OVERLAY_HEAL", "1");
        ASSERT_TRUE(vantle::overlay_request_compile(kHealable, false));
    }
    l.f.console.start_at(kRom + 0x2000, 0x08009000);
    g_cpu.cpsr = 0x1F;
    // The move leaves 1 in R0 and the branch leads to kHealable, where the bridge must stop.
    // Interpreting further would only circle in the branch to itself placed there.
    EXPECT_EQ(runtime_bridge_interpret(kRom + 0x2000, 0, 0, 10'000), 1);
    EXPECT_EQ(g_cpu.R[15], kHealable);
    EXPECT_EQ(g_cpu.R[0], 1u);
}

namespace {

// Which of several native functions dispatch ran last.
int g_last_run = 0;
template <int N>
void numbered_function() {
    g_last_run = N;
}

void install(u32 pc, bool thumb, vantle::OverlayEntryFn fn) {
    vantle::install_healed(vantle::overlay_key(pc, thumb), {pc, thumb, 0, pc + 8, nullptr, fn}, nullptr);
}

// The number of the function dispatch runs for (pc, thumb), or 0 when it runs none.
int dispatched(u32 pc, bool thumb) {
    // Cleared first, so a number left by an earlier dispatch cannot pass for this one.
    g_last_run = 0;
    return vantle::self_heal_overlay_try_dispatch(pc, thumb ? 1 : 0) != 0 ? g_last_run : 0;
}

}  // namespace

// Dispatch remembers the entries it found; each change of the healed set must reach it.
TEST(overlay_layer, DispatchFollowsEveryChangeOfTheHealedSet) {
    Layer l;
    // 0x800 bytes apart: the same place in the cache of recent entries.
    constexpr u32 kFar = kHealable + 0x800;
    install(kHealable, false, &numbered_function<1>);
    install(kHealable, true, &numbered_function<2>);
    install(kFar, false, &numbered_function<3>);
    // The second round repeats the lookups once dispatch has seen the keys. kFar is 0x08000900 and
    // shares its cache place with 0x08000100, so a hit on the place alone would run the wrong
    // function.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(dispatched(kHealable, false), 1);
        EXPECT_EQ(dispatched(kHealable, true), 2) << "same address, other instruction set";
        EXPECT_EQ(dispatched(kFar, false), 3);
        EXPECT_EQ(dispatched(kFar, true), 0);
    }

    install(kHealable, false, &numbered_function<4>);
    EXPECT_EQ(dispatched(kHealable, false), 4) << "a replaced entry runs its new code";
    EXPECT_EQ(dispatched(kHealable, false), 4);
    // A replaced entry starts its own count: the two runs of function 4 give 2, without the
    // earlier runs of function 1.
    u64 calls = 0;
    EXPECT_TRUE(vantle::overlay_query(kHealable, false, &calls));
    EXPECT_EQ(calls, 2u) << "counted on the new entry, found in the map or in the cache";

    const u64 healable = vantle::overlay_key(kHealable, false);
    ASSERT_TRUE(vantle::overlay_replay_set_active({healable}, nullptr));
    EXPECT_EQ(dispatched(kHealable, true), 0) << "moved to the pool";
    EXPECT_EQ(dispatched(kFar, false), 0);
    EXPECT_EQ(dispatched(kHealable, false), 4);
    ASSERT_TRUE(vantle::overlay_replay_set_active({healable, vantle::overlay_key(kFar, false)}, nullptr));
    EXPECT_EQ(dispatched(kFar, false), 3) << "back from the pool";

    vantle::overlay_loader_shutdown();
    EXPECT_EQ(dispatched(kHealable, false), 0) << "the layer is off";
    vantle::overlay_layer_reset_for_tests();
    // Switched on again by hand, so the 0 below must come from the forgotten entries and not from
    // the layer being off, as in the check before.
    vantle::overlay_layer_set_active(true);
    EXPECT_EQ(dispatched(kHealable, false), 0) << "forgotten";
    vantle::overlay_layer_set_active(false);
}
