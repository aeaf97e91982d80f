// The layer's tables and its worker. The tables, the mode and the counters belong to the guest
// thread and take no lock; the worker meets it only at the work queue and the ready queue,
// each under its own mutex, never both at once.
#include "selfheal/overlay_layer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/env.h"
#include "gba/bus.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/overlay_layer_internal.h"
#include "selfheal/overlay_loader.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

constexpr u32 kRomBase = 0x08000000;
constexpr u32 kEwramBase = 0x02000000;
constexpr u32 kIwramBase = 0x03000000;

struct HealedEntry {
    u32 pc = 0;
    bool thumb = false;
    OverlayEntryFn entry = nullptr;
    void* module = nullptr;
    u32 crc = 0;
    u32 end = 0;
    u64 calls = 0;
    // RAM code only: the bytes it was compiled from, compared before every run.
    std::vector<u8> ram_code;
};

// The healed entries dispatch found last, direct-mapped by key, in front of the map: most
// dispatches go to a few functions again and again. A slot points into the map (its nodes do
// not move), so every change of the map empties the whole cache.
class RecentEntries {
public:
    HealedEntry* find(u64 key) const {
        const Slot& slot = slots_[index(key)];
        return slot.key == key ? slot.entry : nullptr;
    }
    void remember(u64 key, HealedEntry* entry) { slots_[index(key)] = Slot{key, entry}; }
    void clear() { slots_.fill(Slot{}); }

private:
    // No real key has every bit set: guest addresses are 32 bits wide.
    static constexpr u64 kNoKey = ~0ull;
    struct Slot {
        u64 key = kNoKey;
        HealedEntry* entry = nullptr;
    };
    // By halfword address: functions less than 2 KiB apart never share a slot (an ARM and a THUMB
    // entry at the same address do, and take turns).
    static std::size_t index(u64 key) { return static_cast<std::size_t>(key >> 2) & (kSlots - 1); }
    static constexpr std::size_t kSlots = 1024;
    std::array<Slot, kSlots> slots_{};
};

struct ReadyEntry {
    u64 key = 0;
    bool ok = false;
    OverlayCompiled result;
};

struct Layer {
    // Guest thread.
    // Every change of `healed` goes through healed_changed(), which empties `recent`.
    std::unordered_map<u64, HealedEntry> healed;
    RecentEntries recent;
    std::unordered_map<u64, HealedEntry> pool;
    std::unordered_map<u64, OverlayCompiled> parked;
    std::unordered_set<u64> inflight;
    std::unordered_set<u64> failed;
    OverlayAdoptionMode adoption = OverlayAdoptionMode::Immediate;
    u64 native_calls_total = 0;
    bool active = false;
    bool ever_active = false;
    // Shared with the worker.
    std::deque<OverlayWorkItem> work;
    std::mutex work_mtx;
    std::condition_variable work_cv;
    std::deque<ReadyEntry> ready;
    std::mutex ready_mtx;
    std::condition_variable ready_cv;
    std::atomic<u32> ready_pending{0};
    std::atomic<bool> stop{false};
    std::thread worker;
    OverlaySettings settings;
    std::atomic<OverlayCompileJob> job{&overlay_compile_one};
};

// Never destroyed: a process that exits while the worker runs must not meet a joinable
// thread's destructor. Made apart, so that every dispatch pays only the guard test.
[[gnu::noinline, gnu::cold]] Layer* make_layer() { return new Layer; }

inline Layer& layer() {
    static Layer* const instance = make_layer();
    return *instance;
}

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

// The map of healed entries is about to change (an entry added, replaced or removed).
std::unordered_map<u64, HealedEntry>& healed_changed(Layer& l) {
    l.recent.clear();
    return l.healed;
}

HealedEntry make_entry(const OverlayCompiled& compiled) {
    HealedEntry entry;
    entry.pc = compiled.pc;
    entry.thumb = compiled.thumb;
    entry.entry = compiled.entry;
    entry.module = compiled.module;
    entry.crc = compiled.crc;
    entry.end = compiled.end;
    return entry;
}

// The RAM bytes [pc, end) of an item's snapshot.
const u8* snapshot_code(const OverlayWorkItem& item) {
    return item.own_copy.empty() ? nullptr : item.own_copy.data() + (item.pc - item.image_base);
}

// RAM code that changed since its compile is no longer what the overlay runs.
bool ram_code_current(const HealedEntry& entry) {
    if (entry.ram_code.empty()) return true;
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return false;
    const u8* live = entry.pc >= kIwramBase ? bus->iwram + (entry.pc - kIwramBase) : bus->ewram + (entry.pc - kEwramBase);
    return std::memcmp(live, entry.ram_code.data(), entry.ram_code.size()) == 0;
}

// The healed entry dispatch may run for the key, or null. Remembers what the map gave; drops
// an entry whose RAM code the guest rewrote (the miss path compiles what is there now).
[[gnu::noinline]] HealedEntry* find_runnable(Layer& l, u64 key) {
    HealedEntry* entry = l.recent.find(key);
    if (entry == nullptr) {
        const auto it = l.healed.find(key);
        if (it == l.healed.end() || it->second.entry == nullptr) return nullptr;
        entry = &it->second;
        l.recent.remember(key, entry);
    }
    if (!ram_code_current(*entry)) {
        healed_changed(l).erase(key);
        return nullptr;
    }
    return entry;
}

void install_ready(Layer& l, const ReadyEntry& ready) {
    l.inflight.erase(ready.key);
    if (!ready.ok) {
        l.failed.insert(ready.key);
    } else if (l.adoption == OverlayAdoptionMode::Park) {
        l.parked[ready.key] = ready.result;
    } else {
        install_healed(ready.key, ready.result, nullptr);
    }
}

void worker_main() {
    Layer& l = layer();
    for (;;) {
        OverlayWorkItem item;
        {
            std::unique_lock<std::mutex> lock(l.work_mtx);
            l.work_cv.wait(lock, [&] { return l.stop.load() || !l.work.empty(); });
            if (l.stop.load()) return;
            item = std::move(l.work.front());
            l.work.pop_front();
        }
        ReadyEntry ready;
        ready.key = overlay_key(item.pc, item.thumb);
        std::string error;
        const OverlaySettings& s = l.settings;
        ready.ok = run_overlay_compile_job(item, s.cache, true, s.backend, &ready.result, &error);
        if (ready.ok) {
            if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
                std::fprintf(stderr,
                             "self_heal: HEALED 0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); the "
                             "interpreter bridge stops for this PC.\n",
                             item.pc, mode_name(item.thumb), heal_backend_name(s.backend), ready.result.crc, item.pc,
                             ready.result.end);
            }
        } else {
            std::fprintf(stderr,
                         "self_heal: compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
                         "session.\n",
                         item.pc, mode_name(item.thumb), error.c_str());
        }
        {
            std::lock_guard<std::mutex> lock(l.ready_mtx);
            l.ready.push_back(ready);
            l.ready_pending.fetch_add(1);
        }
        l.ready_cv.notify_all();
    }
}

// Waits until the worker has finished the key's compile and drains it (a replay activation
// must not build the same name beside it).
void await_inflight(Layer& l, u64 key) {
    while (l.inflight.count(key) != 0) {
        {
            std::unique_lock<std::mutex> lock(l.ready_mtx);
            l.ready_cv.wait(lock, [&] { return l.ready_pending.load(std::memory_order_acquire) != 0; });
        }
        overlay_drain_ready();
    }
}

bool compile_now(const OverlayWorkItem& item, OverlayCompiled* result, std::string* error) {
    const OverlaySettings& s = layer().settings;
    return run_overlay_compile_job(item, s.cache, true, s.backend, result, error);
}

}  // namespace

OverlaySettings& overlay_settings() { return layer().settings; }

void overlay_layer_set_active(bool active) {
    layer().active = active;
    if (active) layer().ever_active = true;
}

void overlay_start_worker() {
    Layer& l = layer();
    l.stop.store(false);
    l.worker = std::thread(&worker_main);
}

void install_healed(u64 key, const OverlayCompiled& compiled, const u8* code) {
    HealedEntry entry = make_entry(compiled);
    if (code != nullptr && compiled.end > compiled.pc) entry.ram_code.assign(code, code + (compiled.end - compiled.pc));
    healed_changed(layer())[key] = std::move(entry);
}

bool build_work_item(u32 pc, bool thumb, bool ram, OverlayWorkItem* item) {
    item->pc = pc & ~1u;
    item->thumb = thumb;
    pc = item->pc;
    gba::GbaBus* bus = active_bus();
    if (pc > 0x3FFF) {
        if (bus != nullptr && bus->rom_data != nullptr && bus->rom_size != 0 && pc >= kRomBase &&
            pc - kRomBase < bus->rom_size) {
            item->image = bus->rom_data;
            item->image_size = bus->rom_size;
            item->image_base = kRomBase;
            return true;
        }
    } else if (!layer().settings.bios.empty()) {
        item->image = layer().settings.bios.data();
        item->image_size = layer().settings.bios.size();
        item->image_base = 0;
        return true;
    }
    if (!ram || bus == nullptr) return false;
    if (pc >= kEwramBase && pc <= 0x0203FFFF) {
        item->own_copy.assign(bus->ewram, bus->ewram + sizeof bus->ewram);
        item->image_base = kEwramBase;
    } else if (pc >= kIwramBase && pc <= 0x03007FFF) {
        item->own_copy.assign(bus->iwram, bus->iwram + sizeof bus->iwram);
        item->image_base = kIwramBase;
    } else {
        return false;
    }
    item->image = nullptr;
    item->image_size = item->own_copy.size();
    return true;
}

OverlayCompileJob install_overlay_compile_job(OverlayCompileJob job) {
    return layer().job.exchange(job != nullptr ? job : &overlay_compile_one);
}

bool run_overlay_compile_job(const OverlayWorkItem& item, const OverlayCacheDir& cache, bool allow_compile,
                             HealBackend backend, OverlayCompiled* result, std::string* error) {
    try {
        return layer().job.load()(item, cache, &layer().settings.callbacks, allow_compile, backend, result, error);
    } catch (const std::exception& thrown) {
        if (error != nullptr) *error = std::string("compile job failed: ") + thrown.what();
        return false;
    }
}

void overlay_layer_reset_for_tests() {
    Layer& l = layer();
    healed_changed(l).clear();
    l.pool.clear();
    l.parked.clear();
    l.inflight.clear();
    l.failed.clear();
    l.work.clear();
    l.ready.clear();
    l.ready_pending.store(0);
    l.adoption = OverlayAdoptionMode::Immediate;
    l.native_calls_total = 0;
    l.active = false;
    l.ever_active = false;
}

bool overlay_request_compile(u32 pc, bool thumb) {
    Layer& l = layer();
    if (!l.active) return false;
    pc &= ~1u;
    const u64 key = overlay_key(pc, thumb);
    if (l.healed.count(key) != 0) return true;
    if (l.inflight.count(key) != 0 || l.failed.count(key) != 0) return false;

    OverlayWorkItem item;
    if (!build_work_item(pc, thumb, env_switch_on("VANTLE_RAM_OVERLAY_HEAL"), &item)) {
        l.failed.insert(key);
        return false;
    }
    const bool ram = !item.own_copy.empty();
    if (ram || env_switch_on("VANTLE_SYNC_OVERLAY_HEAL")) {
        OverlayCompiled result;
        std::string error;
        if (!compile_now(item, &result, &error)) {
            l.failed.insert(key);
            std::fprintf(stderr,
                         "self_heal: sync compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge "
                         "this session.\n",
                         pc, mode_name(thumb), error.c_str());
            return false;
        }
        install_healed(key, result, snapshot_code(item));
        if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
            std::fprintf(stderr,
                         "self_heal: HEALED %s0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); dispatching "
                         "immediately.\n",
                         ram ? "RAM " : "", pc, mode_name(thumb), heal_backend_name(l.settings.backend), result.crc, pc,
                         result.end);
        }
        return true;
    }
    if (l.adoption == OverlayAdoptionMode::Replay) return false;
    l.inflight.insert(key);
    {
        std::lock_guard<std::mutex> lock(l.work_mtx);
        l.work.push_back(std::move(item));
    }
    l.work_cv.notify_one();
    return false;
}

void overlay_drain_ready() {
    Layer& l = layer();
    if (l.ready_pending.load(std::memory_order_acquire) == 0) return;
    std::deque<ReadyEntry> taken;
    {
        std::lock_guard<std::mutex> lock(l.ready_mtx);
        taken.swap(l.ready);
        l.ready_pending.store(0, std::memory_order_release);
    }
    for (const ReadyEntry& ready : taken) install_ready(l, ready);
}

void overlay_loader_shutdown() {
    Layer& l = layer();
    if (l.worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(l.work_mtx);
            l.stop.store(true);
        }
        l.work_cv.notify_all();
        l.worker.join();
    }
    // Queued requests view this session's ROM; a later session may hold another one.
    std::deque<OverlayWorkItem> dropped;
    {
        std::lock_guard<std::mutex> lock(l.work_mtx);
        dropped.swap(l.work);
    }
    for (const OverlayWorkItem& item : dropped) l.inflight.erase(overlay_key(item.pc, item.thumb));
    overlay_drain_ready();
    l.active = false;
}

void overlay_set_adoption_mode(OverlayAdoptionMode mode) {
    Layer& l = layer();
    if (l.adoption == OverlayAdoptionMode::Park && mode != OverlayAdoptionMode::Park) overlay_adopt_parked();
    l.adoption = mode;
}

std::vector<u64> overlay_adopt_parked() {
    Layer& l = layer();
    std::vector<u64> keys;
    keys.reserve(l.parked.size());
    for (const auto& [key, compiled] : l.parked) {
        install_healed(key, compiled, nullptr);
        keys.push_back(key);
    }
    l.parked.clear();
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<u64> overlay_active_keys() {
    std::vector<u64> keys;
    keys.reserve(layer().healed.size());
    for (const auto& [key, entry] : layer().healed) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool overlay_replay_set_active(const std::vector<u64>& keys, std::string* error) {
    Layer& l = layer();
    // No guest code runs in here, so one emptying of the dispatch cache covers every change below.
    std::unordered_map<u64, HealedEntry>& healed = healed_changed(l);
    const std::unordered_set<u64> wanted(keys.begin(), keys.end());
    for (auto it = healed.begin(); it != healed.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        l.pool[it->first] = std::move(it->second);
        it = healed.erase(it);
    }
    std::string missing;
    for (const u64 key : keys) {
        if (healed.count(key) != 0) continue;
        if (auto pooled = l.pool.find(key); pooled != l.pool.end()) {
            healed[key] = std::move(pooled->second);
            l.pool.erase(pooled);
            continue;
        }
        const u32 pc = static_cast<u32>(key >> 1);
        const bool thumb = (key & 1) != 0;
        bool made = false;
        if (l.active) {
            await_inflight(l, key);
            if (healed.count(key) != 0) continue;
            OverlayWorkItem item;
            OverlayCompiled result;
            if (build_work_item(pc, thumb, true, &item) && compile_now(item, &result, nullptr)) {
                install_healed(key, result, snapshot_code(item));
                made = true;
            }
        }
        if (!made) {
            char text[40];
            std::snprintf(text, sizeof text, "%s0x%08X(%s)", missing.empty() ? "" : " ", pc, mode_name(thumb));
            missing += text;
        }
    }
    if (error != nullptr && !missing.empty()) {
        *error = "cannot make native here: " + missing + (l.active ? "" : " (self-heal recompile is disabled)");
    }
    return missing.empty();
}

bool overlay_enabled() { return layer().active; }
bool overlay_was_enabled() { return layer().ever_active; }

void overlay_counters(u64* healed, u64* native_calls, u64* inflight, u64* failed) {
    const Layer& l = layer();
    if (healed != nullptr) *healed = l.healed.size();
    if (native_calls != nullptr) *native_calls = l.native_calls_total;
    if (inflight != nullptr) *inflight = l.inflight.size();
    if (failed != nullptr) *failed = l.failed.size();
}

bool overlay_query(u32 pc, bool thumb, u64* calls) {
    const auto it = layer().healed.find(overlay_key(pc, thumb));
    if (it == layer().healed.end()) return false;
    if (calls != nullptr) *calls = it->second.calls;
    return true;
}

bool overlay_has_native(u32 pc, bool thumb) {
    const Layer& l = layer();
    if (!l.active) return false;
    const auto it = l.healed.find(overlay_key(pc, thumb));
    return it != l.healed.end() && it->second.entry != nullptr;
}

u64 overlay_game_thread_compile_ns() { return 0; }

}  // namespace vantle

vantle::OverlayEntryFn vantle::self_heal_overlay_entry(u32 pc, int thumb) {
    Layer& l = layer();
    if (!l.active) return nullptr;
    const u64 key = overlay_key(pc, thumb != 0);
    // The common case, a ROM function dispatch found before, takes no call before the overlay.
    HealedEntry* entry = l.recent.find(key);
    if (entry == nullptr || !entry->ram_code.empty()) {
        entry = find_runnable(l, key);
        if (entry == nullptr) return nullptr;
    }
    ++entry->calls;
    ++l.native_calls_total;
    // An overlay starts with the resume switch; a stale label from the last static entry
    // would send it into the middle of itself.
    g_runtime_resume_pc = 0;
    return entry->entry;
}

int vantle::self_heal_overlay_try_dispatch(u32 pc, int thumb) {
    // The entry may be gone when the function returns (a nested dispatch found its RAM code
    // rewritten): nothing of it is used after the call.
    const OverlayEntryFn fn = self_heal_overlay_entry(pc, thumb);
    if (fn == nullptr) return 0;
    fn();
    return 1;
}
