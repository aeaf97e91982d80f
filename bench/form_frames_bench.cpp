// Generated-form THUMB ALU frames on a real console in a long run, built with the header's
// inline paths and with plain runtime calls: prints ns per guest instruction of each, in
// alternating rounds. `cmake --build build/release --target bench_form_frames`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/runtime_internal.h"

extern "C" {
void bench_inline_alu_loop(void);
void bench_plain_alu_loop(void);
}

namespace {

constexpr u32 kInstructionsPerIteration = 6;

// Runs the loop for `iterations` and returns ns per guest instruction.
double run(void (*loop)(), u32 iterations) {
    g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
    g_cpu.R[3] = iterations;
    const auto start = std::chrono::steady_clock::now();
    // A yield (none is expected with a present hook) re-enters at the loop head.
    while (g_cpu.R[3] != 0) loop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    return ns / (static_cast<double>(iterations) * kInstructionsPerIteration);
}

}  // namespace

int main(int argc, char** argv) {
    const u32 iterations = argc > 1 ? static_cast<u32>(std::strtoul(argv[1], nullptr, 0)) : 20'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* only = argc > 3 ? argv[3] : "";  // "inline" or "plain": that build alone
    const auto bus = std::make_unique<gba::GbaBus>();
    const auto ppu = std::make_unique<gba::GbaPpu>();
    gba::wire_console(*bus, *ppu);
    vantle::set_active_bus(bus.get());
    vantle::set_active_ppu(ppu.get());
    runtime_resync_horizon();
    runtime_mark_present_stack_base();
    runtime_set_frame_present_hook([] { return false; });
    runtime_set_host_service_hook([] {});
    bus_write_u16(0x04000204, 0x4317);  // the usual ROM 3/1 with the prefetch buffer on
    for (int round = 0; round < rounds; ++round) {
        const double inline_ns = std::strcmp(only, "plain") != 0 ? run(&bench_inline_alu_loop, iterations) : 0.0;
        const double plain_ns = std::strcmp(only, "inline") != 0 ? run(&bench_plain_alu_loop, iterations) : 0.0;
        std::printf("round %d: inline %.2f ns/insn, plain calls %.2f ns/insn (%.2fx)\n", round + 1, inline_ns, plain_ns,
                    plain_ns / inline_ns);
    }
    runtime_set_frame_present_hook({});
    runtime_set_host_service_hook({});
    vantle::set_active_ppu(nullptr);
    vantle::set_active_bus(nullptr);
    return 0;
}
