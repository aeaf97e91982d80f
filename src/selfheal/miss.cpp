// Dispatch misses: guest addresses that dispatch found no native code for. Each is recorded
// for the generator proposal, offered to the overlay compiler, and otherwise run through the
// interpreter bridge until control is back in generated code. Never fatal in normal play.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gba/bus.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {
std::unique_ptr<SelfHealState> g_state = std::make_unique<SelfHealState>();
}  // namespace

SelfHealState* g_self_heal_state = g_state.get();

namespace {

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

// Writes one RAM image to the file a switch names, once per process; a file that cannot be
// opened leaves the dump pending for a later miss.
bool dump_ram_once(const char* variable, const u8* bytes, std::size_t size, u32 pc, const char* what) {
    const char* path = std::getenv(variable);
    if (path == nullptr) return false;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    std::fwrite(bytes, 1, size, file);
    std::fclose(file);
    std::fprintf(stderr, "runtime_arm: captured live %s at RAM dispatch miss pc=0x%08X path=\"%s\"\n", what, pc, path);
    return true;
}

void capture_ram_images(u32 pc) {
    SelfHealState& state = self_heal_state();
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return;
    if (!state.miss_ewram_captured && pc >= 0x02000000 && pc <= 0x0203FFFF) {
        state.miss_ewram_captured =
            dump_ram_once("VANTLE_MISS_EWRAM_DUMP", bus->ewram, sizeof bus->ewram, pc, "EWRAM");
    } else if (!state.miss_iwram_captured && pc >= 0x03000000 && pc <= 0x03007FFF) {
        state.miss_iwram_captured =
            dump_ram_once("VANTLE_MISS_IWRAM_DUMP", bus->iwram, sizeof bus->iwram, pc, "IWRAM");
    }
}

// "0x" hexadecimal, leading "0" octal, else decimal, as strtoul with base 0.
u64 parse_base0(const char* text) { return std::strtoull(text, nullptr, 0); }

void trace_first_miss(u32 pc) {
    const char* want = std::getenv("VANTLE_TRACE_ON_DISPATCH_MISS");
    if (want == nullptr || want[0] == '\0') return;
    if (std::strcmp(want, "1") != 0 && parse_base0(want) != pc) return;
    const char* depth_text = std::getenv("VANTLE_TRACE_DUMP_DEPTH");
    u64 depth = depth_text != nullptr ? parse_base0(depth_text) : 0;
    if (depth == 0) depth = 512;
    std::fprintf(stderr, "runtime_trace: dispatch-miss trace for pc=0x%08X\n", pc);
    runtime_trace_dump_recent(static_cast<u32>(depth));
}

void announce_first_miss(u32 pc, bool thumb) {
    self_heal_persist("running");
    char hint[96] = "";
    u32 offset = 0;
    if (const char* name = gba_symbol_lookup(pc, &offset)) std::snprintf(hint, sizeof hint, " <near %s+0x%X>", name, offset);
    if (env_switch_on("VANTLE_SELFHEAL_VERBOSE")) {
        // Where a reviewed address goes so that the next build generates it.
        const char* advice = pc < 0x4000 ? "Add the proposal's reviewed addresses to the SEEDS of native_open_bios in "
                                           "CMakeLists.txt and rebuild (only the open BIOS is generated)."
                                         : "Add the proposal's reviewed addresses to kJumpTargets in "
                                           "game/code_points.h and rebuild.";
        std::fprintf(stderr,
                     "runtime_arm: SELF-HEAL dispatch miss for pc=0x%08X%s (%s) - no generated function; bridging "
                     "through the interpreter and recording for a TOML proposal (Stage-1 self-healing; NOT fully "
                     "static). %s\n",
                     pc, hint, mode_name(thumb), advice);
    } else if (!self_heal_state().miss_notice_logged) {
        self_heal_state().miss_notice_logged = true;
        std::fprintf(stderr,
                     "self_heal: NOT_STATIC; missing static coverage detected; interpreter bridge active, recording a "
                     "TOML proposal. Set VANTLE_SELFHEAL_VERBOSE=1 for per-PC diagnostics.\n");
    }
    trace_first_miss(pc);
}

}  // namespace

std::vector<SelfHealMiss> sorted_misses() {
    std::vector<SelfHealMiss> out;
    const std::map<u32, MissRec>& misses = self_heal_state().misses;
    out.reserve(misses.size());
    for (const auto& [address, rec] : misses) out.push_back({address, rec.thumb, rec.count});
    return out;
}

void self_heal_install() {
    SelfHealEntryPoints entries;
    entries.dispatch_miss = &self_heal_dispatch_miss;
    entries.overlay_try_dispatch = &self_heal_overlay_try_dispatch;
    entries.overlay_entry = &self_heal_overlay_entry;
    entries.bridge_interpret = &self_heal_bridge_interpret;
    entries.force_interp_step = &self_heal_force_interp_step;
    runtime_install_self_heal(entries);
}

void self_heal_reset() {
    // The notice and the two RAM dumps are once per process: a later session repeats neither.
    auto fresh = std::make_unique<SelfHealState>();
    fresh->miss_notice_logged = g_state->miss_notice_logged;
    fresh->miss_ewram_captured = g_state->miss_ewram_captured;
    fresh->miss_iwram_captured = g_state->miss_iwram_captured;
    g_state = std::move(fresh);
    g_self_heal_state = g_state.get();
}

void self_heal_set_program_identity(const char* title, const char* game_code, const char* rom_sha1) {
    SelfHealState& state = self_heal_state();
    state.prog_title = title != nullptr ? title : "";
    state.prog_code = game_code != nullptr ? game_code : "";
    state.prog_sha1 = rom_sha1 != nullptr ? rom_sha1 : "";
}

bool self_heal_any_misses() { return !self_heal_state().misses.empty(); }
u32 self_heal_distinct_misses() { return static_cast<u32>(self_heal_state().misses.size()); }
u64 self_heal_interpreted_insns() { return self_heal_state().interp_insns; }

}  // namespace vantle

using namespace vantle;

int vantle::self_heal_dispatch_miss(u32 target) {
    const u32 pc = target & ~1u;
    // The mode is the CPU's state at the miss, not bit 0 of the target.
    const bool thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
    capture_ram_images(pc);
    if (env_switch_on("VANTLE_STRICT_STATIC")) {
        fatal_abort("runtime_arm: STRICT_STATIC dispatch miss for pc=0x%08X (%s) — interpreter and overlay "
                    "fallback are disabled. Add reviewed static discovery/code-copy metadata and regenerate.\n",
                    pc, mode_name(thumb));
    }
    MissRec& rec = self_heal_state().misses[pc];
    rec.thumb = thumb;
    const bool first = rec.count++ == 0;
    if (first) announce_first_miss(pc, thumb);
    if (overlay_request_compile(pc, thumb)) {
        const int ran = overlay_try_dispatch(pc, thumb ? 1 : 0);
        if (ran != 0) return ran;
    }
    return runtime_bridge_interpret(pc, thumb ? 1 : 0, 0, 0);
}
