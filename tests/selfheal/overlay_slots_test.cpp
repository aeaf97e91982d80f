// The address slots of the runtime table as an overlay sees them: an overlay built by each
// backend from the emitter's text reads every word the inline paths of generated code read as
// the runtime's own (set through the runtime, read in the overlay) and writes the runtime's
// (set in the overlay, read through the runtime).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>

#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_callbacks.h"
#include "selfheal/overlay_source.h"

namespace {

// Compiles one emitted overlay with gcc and with tcc, loads each library and checks that its names
// for the runtime's words reach the runtime's own storage. word_body() replaces the usual function
// body with C text that copies each word into a register and then writes a new value to most of
// them. RuntimeWords sets the known values before the call and puts the old ones back afterwards.
// The overlay has to receive the callback table through overlay_init before its entry runs.
constexpr u32 kRomBase = 0x08000000;
constexpr u32 kArmEntry = 0x08000300;

// Mixes both arguments into the result, so a lost or swapped one shows: 0x100 with thumb set gives
// 0x101.
int interp_hook(u32 pc, bool thumb) { return static_cast<int>(pc + (thumb ? 1 : 0)); }
// Answers through both ways out: for pc 0x200 and immediate 7 it returns 2 and writes 8.
int imm_override(u32 pc, u32 imm, u32* out) {
    *out = imm + 1;
    return static_cast<int>(pc >> 8);
}

// Each word into a register (R0-R14, then the banked slots), and a changed value back.
std::string word_body(const vantle::Function&, const u8*, u64, u32, u64) {
    // The arguments are ignored, so the text is the same for any function. Each line reads before
    // it writes, which keeps the test's value in the register and leaves the overlay's in the
    // word. The epoch, the write observer and the recent sites are only read.
    return "    uint32_t v = 0;\n"
           "    g_cpu.R[0] = g_runtime_yield_attention; g_runtime_yield_attention = 100u;\n"
           "    g_cpu.R[1] = (uint32_t)g_runtime_event_budget; g_runtime_event_budget = 101;\n"
           "    g_cpu.R[2] = (uint32_t)g_runtime_tick_floor; g_runtime_tick_floor = 102;\n"
           "    g_cpu.R[3] = g_runtime_service_count; g_runtime_service_count = 103u;\n"
           "    g_cpu.R[4] = g_runtime_ram_code_ram[0][1]; g_runtime_ram_code_ram[1][2] = 104u;\n"
           "    g_cpu.R[5] = g_runtime_idle_record->repeats; g_runtime_idle_record->repeats = 105u;\n"
           "    g_cpu.R[6] = g_runtime_idle_site; g_runtime_idle_site = 106u;\n"
           "    g_cpu.R[7] = (uint32_t)g_runtime_shadow_tick; g_runtime_shadow_tick = 107;\n"
           "    g_cpu.R[8] = (uint32_t)*g_runtime_idle_epoch_slot;\n"
           "    g_cpu.R[9] = (uint32_t)g_runtime_region_floor; g_runtime_region_floor = 109;\n"
           "    g_cpu.R[10] = *(const uint32_t*)*g_runtime_write_observer_slot;\n"
           "    g_cpu.R[11] = g_runtime_idle_acts; g_runtime_idle_acts = 111u;\n"
           "    g_cpu.R[12] = g_runtime_idle_recent[3].site;\n"
           "    g_cpu.R[13] = (uint32_t)g_runtime_native_region_context; g_runtime_native_region_context = 113;\n"
           "    g_cpu.R[14] = (uint32_t)g_force_interp; g_force_interp = 114;\n"
           "    g_cpu.bank_sp[0] = (uint32_t)g_runtime_force_interp_hook(0x100u, 1);\n"
           "    g_cpu.bank_sp[1] = (uint32_t)g_runtime_thumb_alu_imm_override(0x200u, 7u, &v);\n"
           "    g_cpu.bank_sp[2] = v;\n";
}

// The runtime's words as the test sets them, and restored afterwards.
struct RuntimeWords {
    // Byte 1 holds the 41 that the overlay reads as g_runtime_ram_code_ram[0][1]; its write of 104
    // goes to byte 2 of iwram.
    std::array<u8, 4> ewram{0, 41, 0, 0};
    std::array<u8, 4> iwram{};
    RuntimeIdleRecord record{};
    std::array<RuntimeIdleRecent, RUNTIME_IDLE_RECENT_SLOTS> recent{};
    u64 epoch = 48;
    u32 observer_word = 50;
    // Reached through two pointers: the slot holds the address of this member, which in turn
    // points to observer_word.
    void* observer = &observer_word;

    // These initialisers run before the constructor's body, so they save the runtime's values
    // before the body overwrites them. A word added to the body needs a saved copy here and a line
    // in the destructor.
    u32 attention = g_runtime_yield_attention;
    int64_t budget = g_runtime_event_budget, floor = g_runtime_tick_floor, region_floor = g_runtime_region_floor;
    u32 services = g_runtime_service_count, site = g_runtime_idle_site, acts = g_runtime_idle_acts;
    u8* ram[2] = {g_runtime_ram_code_ram[0], g_runtime_ram_code_ram[1]};
    RuntimeIdleRecord* idle_record = g_runtime_idle_record;
    int shadow = g_runtime_shadow_tick, context = g_runtime_native_region_context, force = g_force_interp;
    const u64* epoch_slot = g_runtime_idle_epoch_slot;
    void* const* observer_slot = g_runtime_write_observer_slot;
    const RuntimeIdleRecent* idle_recent = g_runtime_idle_recent;
    int (*hook)(u32, bool) = g_runtime_force_interp_hook;
    int (*override_fn)(u32, u32, u32*) = g_runtime_thumb_alu_imm_override;

    RuntimeWords() {
        record.repeats = 45;
        recent[3].site = 52;
        g_runtime_yield_attention = 30;
        g_runtime_event_budget = 31;
        g_runtime_tick_floor = 32;
        g_runtime_service_count = 33;
        g_runtime_ram_code_ram[0] = ewram.data();
        g_runtime_ram_code_ram[1] = iwram.data();
        g_runtime_idle_record = &record;
        g_runtime_idle_site = 46;
        g_runtime_shadow_tick = 47;
        g_runtime_idle_epoch_slot = &epoch;
        g_runtime_region_floor = 49;
        g_runtime_write_observer_slot = &observer;
        g_runtime_idle_acts = 51;
        g_runtime_idle_recent = recent.data();
        g_runtime_native_region_context = 53;
        g_force_interp = 54;
        g_runtime_force_interp_hook = &interp_hook;
        g_runtime_thumb_alu_imm_override = &imm_override;
    }
    ~RuntimeWords() {
        g_runtime_yield_attention = attention;
        g_runtime_event_budget = budget;
        g_runtime_tick_floor = floor;
        g_runtime_service_count = services;
        g_runtime_ram_code_ram[0] = ram[0];
        g_runtime_ram_code_ram[1] = ram[1];
        g_runtime_idle_record = idle_record;
        g_runtime_idle_site = site;
        g_runtime_shadow_tick = shadow;
        g_runtime_idle_epoch_slot = epoch_slot;
        g_runtime_region_floor = region_floor;
        g_runtime_write_observer_slot = observer_slot;
        g_runtime_idle_acts = acts;
        g_runtime_idle_recent = idle_recent;
        g_runtime_native_region_context = context;
        g_force_interp = force;
        g_runtime_force_interp_hook = hook;
        g_runtime_thumb_alu_imm_override = override_fn;
    }
    RuntimeWords(const RuntimeWords&) = delete;
    RuntimeWords& operator=(const RuntimeWords&) = delete;
};

}  // namespace

TEST(overlay_slots, OverlayReadsAndWritesTheRuntimesWords) {
    const std::string bytes = scratch::read(VANTLE_SELFHEAL_FIXTURE_DIR "/overlay_entry.bin");
    const std::vector<u8> image(bytes.begin(), bytes.end());
    // The emitter hook is global. The previous one goes back right after the text is made, so that
    // later code gets the usual bodies again.
    const vantle::OverlayBodyEmitter previous = vantle::install_overlay_body_emitter(&word_body);
    const std::string text = vantle::emit_overlay_c(kArmEntry, false, image.data(), image.size(), kRomBase, nullptr);
    vantle::install_overlay_body_emitter(previous);
    ASSERT_FALSE(text.empty());
    // Declared outside the loop because overlay_init receives its address and the overlay works
    // through it when the entry runs.
    const GbaOverlayCallbacks table = vantle::make_overlay_callbacks();

    for (vantle::HealBackend backend : {vantle::HealBackend::gcc, vantle::HealBackend::tcc}) {
        SCOPED_TRACE(backend == vantle::HealBackend::tcc ? "tcc" : "gcc");
        const std::string compiler = vantle::overlay_compiler_path(backend);
        // Skipping returns from the whole test, so a missing gcc also leaves tcc untried.
        if (compiler.empty()) GTEST_SKIP() << "no compiler for a backend";
        scratch::Dir dir;
        scratch::write(dir / "overlay.c", text);
        const std::string library = dir / "overlay.so";
        std::string error;
        ASSERT_EQ(vantle::run_process(vantle::overlay_compile_argv(backend, compiler, vantle::overlay_include_flags(),
                                                                   library, dir / "overlay.c"),
                                      dir / "compile.log", &error),
                  0)
            << error << scratch::read(dir / "compile.log");
        // RTLD_NOW resolves the functions at load time, so a missing one fails here and not in the
        // middle of the entry. RTLD_LOCAL keeps the equal names of the two builds apart.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        reinterpret_cast<void (*)(const GbaOverlayCallbacks*)>(::dlsym(handle, "overlay_init"))(&table);
        // The symbol carries the address of kArmEntry in eight hex digits, so the two must be
        // changed together.
        const auto entry = reinterpret_cast<void (*)()>(::dlsym(handle, "func_08000300"));
        ASSERT_NE(entry, nullptr);

        // The entry overwrites R0 to R14 and three banked stack pointers, so the CPU state is
        // saved here and put back once the checks are done.
        const ArmCpuState saved = g_cpu;
        {
            const RuntimeWords words;
            entry();
            // Indexed by register number, in the order of the lines in word_body(): entry 4 is the
            // EWRAM byte 41, entry 12 the recent site 52.
            const u32 read[] = {30, 31, 32, 33, 41, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54};
            for (u32 r = 0; r < 15; ++r) EXPECT_EQ(g_cpu.R[r], read[r]) << "register " << r;
            EXPECT_EQ(g_cpu.bank_sp[0], 0x101u) << "force-interpret hook";
            EXPECT_EQ(g_cpu.bank_sp[1], 2u) << "immediate override";
            EXPECT_EQ(g_cpu.bank_sp[2], 8u) << "immediate override's value";

            EXPECT_EQ(g_runtime_yield_attention, 100u);
            EXPECT_EQ(g_runtime_event_budget, 101);
            EXPECT_EQ(g_runtime_tick_floor, 102);
            EXPECT_EQ(g_runtime_service_count, 103u);
            EXPECT_EQ(words.iwram[2], 104u);
            EXPECT_EQ(words.record.repeats, 105u);
            EXPECT_EQ(g_runtime_idle_site, 106u);
            EXPECT_EQ(g_runtime_shadow_tick, 107);
            EXPECT_EQ(g_runtime_region_floor, 109);
            EXPECT_EQ(g_runtime_idle_acts, 111u);
            EXPECT_EQ(g_runtime_native_region_context, 113);
            EXPECT_EQ(g_force_interp, 114);
        }
        g_cpu = saved;
        ::dlclose(handle);
    }
}
