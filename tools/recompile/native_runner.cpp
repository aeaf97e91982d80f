// The native runner: the headless console linked with one image's generated code. It runs the
// image natively (dispatch into the generated functions; code without one goes through the
// interpreter bridge) or, with --interp, fully interpreted in the same binary, and stops both
// at the same instruction: the present in place of the Nth frame. It then prints the end
// state as digests, so two runs can be compared line by line.
//
//   <runner> ROM [--bios F] [--skip-intro] [--bios-hle] [--frames N] [--interp] [--count-from N]
//            [--fp-out F] [--results N] [--skip-function A] [--alu-answer V]
//   <runner> --compare-fp A B
//   <runner> ROM [--bios F] --check-resume
//
// --count-from N counts native and interpreted instructions (and the native ones run from work
// RAM) from the Nth frame's present on, or from the start with 0 (instruction trace on); --fp-out F records every instruction and writes the "GFP1" file F at the end;
// --compare-fp names the first record in which two such files differ; --check-resume
// dispatches every entry of the linked dispatch tables while the yield test answers at once
// and checks that each run ends with R15 there and that only function entries run the entry
// hook. --bios-hle turns BIOS call emulation on with a BIOS image (calls it handles run
// natively, the rest in the BIOS). --results N prints the done word at 0x02000000 and the N
// result words after it. --skip-function A enables a function-entry plug-in at A (THUMB when
// bit 0 is set) that returns at once; --alu-answer V installs an ALU-immediate override that
// answers V (0: the immediate stands).
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_read.h"
#include "gba/bios.h"
#include "gba/cart_header.h"
#include "gba/console_wiring.h"
#include "gba/digest.h"
#include "headless_console.h"
#include "runtime/bios_hle.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

extern "C" {
// Present when a generated BIOS is linked in: the SHA-1 of the image it was generated from.
[[gnu::weak]] const char* vantle_generated_bios_sha1(void);
}

namespace {

struct Options {
    std::string rom, bios, fp_out;
    u64 frames = 120;
    u64 count_from = 0;
    bool counting = false;
    bool interp = false;
    bool skip_intro = false;
    bool check_resume = false;
    bool bios_hle = false;
    u64 results = 0;
    std::optional<u32> skip_function;
    std::optional<u32> alu_answer;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vantle_native: %s\n", message.c_str());
    std::exit(1);
}

// Decimal, or hexadecimal after 0x.
u64 number(const char* text, const std::string& option) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0) fail("bad " + option + " value " + text);
    if ((option == "--skip-function" || option == "--alu-answer") && value > 0xFFFFFFFFull)
        fail("bad " + option + " value " + text);
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--interp") o.interp = true;
        else if (arg == "--skip-intro") o.skip_intro = true;
        else if (arg == "--check-resume") o.check_resume = true;
        else if (arg == "--bios-hle") o.bios_hle = true;
        else if (arg == "--results") o.results = number(value(), arg);
        else if (arg == "--skip-function") o.skip_function = static_cast<u32>(number(value(), arg));
        else if (arg == "--alu-answer") o.alu_answer = static_cast<u32>(number(value(), arg));
        else if (arg == "--bios") o.bios = value();
        else if (arg == "--frames") o.frames = number(value(), arg);
        else if (arg == "--count-from") o.count_from = number(value(), arg), o.counting = true;
        else if (arg == "--fp-out") o.fp_out = value();
        else if (!arg.empty() && arg[0] != '-' && o.rom.empty()) o.rom = arg;
        else fail("unknown option " + arg);
    }
    if (o.rom.empty()) fail("usage: ROM [--bios F] [--skip-intro] [--frames N] [--interp] [--count-from N] [--fp-out F]");
    if (o.frames == 0) fail("--frames must be at least 1");
    if (o.bios_hle && o.bios.empty()) fail("--bios-hle needs --bios");
    if (o.results > 64) fail("--results is at most 64");
    return o;
}

std::string digest(const u8* bytes, u64 size) { return gba::sha1(bytes, size).hex(); }

void print_state(gba::GbaBus& bus, const gba::GbaPpu& ppu) {
    // Every word of the register file: current registers, banks, saved statuses.
    const auto* words = reinterpret_cast<const u32*>(&g_cpu);
    std::printf("cpu=");
    for (size_t i = 0; i < sizeof g_cpu / 4; ++i) std::printf("%s%08X", i == 0 ? "" : " ", words[i]);
    std::printf("\ncycles=%llu\n", static_cast<unsigned long long>(g_runtime_cycles));
    std::printf("ewram=%s\niwram=%s\n", digest(bus.ewram, sizeof bus.ewram).c_str(), digest(bus.iwram, sizeof bus.iwram).c_str());
    std::printf("palette=%s\nvram=%s\n", digest(bus.palette, sizeof bus.palette).c_str(), digest(bus.vram, sizeof bus.vram).c_str());
    std::printf("oam=%s\nio=%s\n", digest(bus.oam, sizeof bus.oam).c_str(), digest(bus.io.regs, sizeof bus.io.regs).c_str());
    std::printf("frame_sha1=%s\n", digest(ppu.latched_framebuffer(), 240 * 160 * 3).c_str());
}

// The records of a "GFP1" file: a 16-byte header ("GFP1", record size, count), then records.
std::vector<RuntimeInsnFingerprint> read_fingerprints(const char* path) {
    std::vector<u8> bytes;
    if (fileio::read_whole_file(path, bytes) != fileio::ReadResult::Ok || bytes.size() < 16 ||
        std::memcmp(bytes.data(), "GFP1", 4) != 0)
        fail(std::string("not a GFP1 file: ") + path);
    std::vector<RuntimeInsnFingerprint> out((bytes.size() - 16) / sizeof(RuntimeInsnFingerprint));
    std::memcpy(out.data(), bytes.data() + 16, out.size() * sizeof(RuntimeInsnFingerprint));
    return out;
}

int compare_fingerprints(const char* a_path, const char* b_path) {
    const auto a = read_fingerprints(a_path);
    const auto b = read_fingerprints(b_path);
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) == 0) continue;
        std::printf("first differing GFP1 record %zu: pc 0x%08X / 0x%08X, cycles %llu / %llu\n", i, a[i].pc, b[i].pc,
                    static_cast<unsigned long long>(a[i].cycles), static_cast<unsigned long long>(b[i].cycles));
        for (int r = 0; r < 16; ++r) {
            if (a[i].r[r] != b[i].r[r]) std::printf("  r%d 0x%08X / 0x%08X\n", r, a[i].r[r], b[i].r[r]);
        }
        if (a[i].cpsr != b[i].cpsr) std::printf("  cpsr 0x%08X / 0x%08X\n", a[i].cpsr, b[i].cpsr);
        return 1;
    }
    if (a.size() != b.size()) {
        std::printf("GFP1 records agree up to record %zu, where the shorter file ends (%zu / %zu records)\n",
                    std::min(a.size(), b.size()), a.size(), b.size());
        return 1;
    }
    std::printf("GFP1 files agree (%zu records)\n", a.size());
    return 0;
}

// The plug-in that skips its function: it returns to the caller as the function's own return
// would, with the instruction set of the return address.
int skip_function(u32, int, ArmCpuState* cpu) {
    const u32 back = cpu->R[14];
    cpu->R[15] = back & ~1u;
    cpu->cpsr = (back & 1u) != 0 ? (cpu->cpsr | ARM_PSR_T) : (cpu->cpsr & ~ARM_PSR_T);
    return 1;
}

u32 g_alu_answer = 0;

int answer_alu_immediate(u32, u32, u32* out) {
    if (g_alu_answer == 0) return 0;
    *out = g_alu_answer;
    return 1;
}

void print_results(gba::GbaBus& bus, u64 count) {
    std::printf("results=");
    for (u64 i = 0; i <= count; ++i)
        std::printf("%s%08X", i == 0 ? "" : " ", vantle::headless::peek32(bus, 0x02000000u + 4u * static_cast<u32>(i)));
    std::printf("\n");
}

u64 g_entry_hook_calls = 0;
u32 g_entry_hook_address = 0;

void count_entry_hook(u32 address) {
    ++g_entry_hook_calls;
    g_entry_hook_address = address;
}

// The break point makes the yield test answer at the first instruction's frame, so a dispatch
// runs nothing but the function's entry path up to that frame. Address 0 cannot be a break
// point: there a halted CPU makes the BIOS's yield test answer.
u64 check_resume_table(gba::GbaBus& bus, const DispatchEntry* table, u32 count, const char* name) {
    u64 faults = 0;
    // Work RAM entries serve only while no templates are selected: a program of the static
    // table alone lets dispatch reach them.
    const RuntimeNativeProgram static_only{table, count, nullptr, 0, nullptr, 0};
    if (table == kDispatchTable) runtime_select_native_program(&static_only);
    g_runtime_fn_entry_hook = &count_entry_hook;
    for (u32 i = 0; i < count; ++i) {
        const DispatchEntry& e = table[i];
        g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_I | ARM_PSR_F | (e.thumb != 0 ? ARM_PSR_T : 0u);
        g_cpu.R[15] = 0;
        g_runtime_break_pc = e.address;
        runtime_refresh_region_floor();
        g_entry_hook_calls = 0;
        bus.io.halted = e.address == 0;
        runtime_dispatch(e.address);
        bus.io.halted = false;
        const u64 expected_hooks = e.mid != 0 ? 0 : 1;
        if (g_cpu.R[15] != e.address || g_entry_hook_calls != expected_hooks ||
            (expected_hooks == 1 && g_entry_hook_address != e.address)) {
            if (++faults <= 10)
                std::printf("%s record %u (0x%08X %s%s): R15 0x%08X, entry hook ran %llu times\n", name, i, e.address,
                            e.thumb != 0 ? "THUMB" : "ARM", e.mid != 0 ? " mid" : "", g_cpu.R[15],
                            static_cast<unsigned long long>(g_entry_hook_calls));
        }
    }
    g_runtime_fn_entry_hook = nullptr;
    g_runtime_break_pc = 0;
    runtime_refresh_region_floor();
    runtime_select_native_program(nullptr);
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--compare-fp") return compare_fingerprints(argv[2], argv[3]);
    const Options o = parse(argc, argv);
    std::vector<u8> rom;
    if (fileio::read_whole_file(o.rom, rom) != fileio::ReadResult::Ok) fail("cannot read ROM " + o.rom);
    if (!gba::parse_rom(rom.data(), rom.size()).valid) fail("invalid ROM header: " + o.rom);
    auto bios = std::make_unique<gba::GbaBios>();
    std::string error;
    if (!o.bios.empty()) {
        if (!bios->load_from_file(o.bios, "", &error)) fail("cannot load the BIOS image: " + error);
        if (vantle_generated_bios_sha1 != nullptr && bios->sha1_hex != vantle_generated_bios_sha1())
            fail("the BIOS image's SHA-1 " + bios->sha1_hex + " is not the generated BIOS's " +
                 vantle_generated_bios_sha1());
    }
    vantle::headless::Console console(rom, o.bios.empty() ? nullptr : bios.get(), o.skip_intro,
                                      o.interp ? vantle::headless::Stepping::interpreted
                                               : vantle::headless::Stepping::native);
    if (o.bios_hle) gba::bios_hle_set_mode(gba::kBiosHle);
    if (o.skip_function) {
        const u32 at = *o.skip_function;
        if (gba_mod_register_function_entry_plugin("vantle_native.skip", at & ~1u, at & 1u, &skip_function) == 0 ||
            gba_mod_set_function_hook_enabled("vantle_native.skip", 1) == 0)
            fail("cannot register a plug-in at " + std::to_string(at));
    }
    if (o.alu_answer) {
        g_alu_answer = *o.alu_answer;
        g_runtime_thumb_alu_imm_override = &answer_alu_immediate;
    }
    if (!o.fp_out.empty()) g_runtime_insn_trace = 1;
    runtime_refresh_region_floor();
    if (o.check_resume) {
        const u64 faults = check_resume_table(console.bus(), kDispatchTable, kDispatchTableLen, "dispatch table");
        // A direct start runs its own BIOS code and never the generated BIOS's: its entries are
        // checked as with an image loaded.
        if (console.bus().bios == nullptr) {
            bios->loaded = true;
            gba::wire_console(console.bus(), console.ppu(), bios.get());
        }
        const u64 bios_faults =
            check_resume_table(console.bus(), kBiosDispatchTable, kBiosDispatchTableLen, "BIOS dispatch table");
        std::printf("resume check: %u + %u entries, %llu faults\n", kDispatchTableLen, kBiosDispatchTableLen,
                    static_cast<unsigned long long>(faults + bios_faults));
        return faults + bios_faults == 0 ? 0 : 1;
    }

    // Both modes present at the first user- or system-mode instruction after each VBlank
    // start; the last present ends the run there.
    u64 presented = 0;
    u64 counted_native = 0, counted_all = 0, counted_work_ram = 0;
    if (o.counting && o.count_from == 0) g_runtime_insn_trace = 1;  // from the first instruction
    runtime_refresh_region_floor();
    runtime_set_frame_present_hook([&] {
        ++presented;
        if (o.counting && presented == o.count_from) {
            g_runtime_insn_trace = 1;
            runtime_refresh_region_floor();
            counted_native = runtime_native_fp_calls();
            counted_work_ram = runtime_native_work_ram_fp_calls();
            counted_all = runtime_fp_calls();
        }
        return presented >= o.frames;
    });
    const auto start = std::chrono::steady_clock::now();
    // A CPU halted for good presents nothing; both modes then stop at the same frame count.
    const u64 frame_limit = console.ppu().frame_counter + o.frames + 60;
    while (!vantle::frame_present_quit_requested() && console.ppu().frame_counter < frame_limit) console.step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runtime_mmio_catch_up();

    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("mode=%s frames=%llu seconds=%.3f fps=%.1f peak_rss_kib=%ld\n", o.interp ? "interp" : "native",
                static_cast<unsigned long long>(presented), seconds,
                seconds > 0 ? static_cast<double>(presented) / seconds : 0.0, usage.ru_maxrss);
    print_state(console.bus(), console.ppu());
    if (o.results != 0) print_results(console.bus(), o.results);
    if (o.counting) {
        const u64 native = runtime_native_fp_calls() - counted_native;
        const u64 all = runtime_fp_calls() - counted_all;  // every native call also reaches runtime_insn_fp
        std::printf("counted native=%llu interpreted=%llu\n", static_cast<unsigned long long>(native),
                    static_cast<unsigned long long>(all - native));
        std::printf("counted native_work_ram=%llu\n",
                    static_cast<unsigned long long>(runtime_native_work_ram_fp_calls() - counted_work_ram));
    }
    if (!o.fp_out.empty() && runtime_fp_save_file(o.fp_out.c_str()) == 0) fail("cannot write " + o.fp_out);
    return 0;
}
