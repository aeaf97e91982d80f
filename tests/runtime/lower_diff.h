// Differential harness of the instruction lowering: lowers decoded instructions, compiles the
// text with a real compiler as a child process into a shared object that resolves against this
// test binary's runtime, and runs each lowered instruction and the reference interpreter from
// the same guest state, naming the first field that differs.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "armv4t/instr.h"
#include "runtime/runtime.h"

namespace lower_diff {

// A compiler the lowered text is built with: a name for messages and the command line that
// turns the source file %src into the shared object %out.
struct Compiler {
    const char* name;
    std::string command;
};
// tcc and g++ -O2 as the build found them; an empty command when a compiler is missing.
std::vector<Compiler> compilers();

// One instruction to compare, with the guest state it starts from.
struct Case {
    armv4t::Instr in;
    ArmCpuState start;
    u64 seed = 0;  // shown in a divergence
};

// Changes the lowered text before it is compiled; the self-test breaks a lowering with it.
using TextEdit = std::function<std::string(const armv4t::Instr&, std::string)>;

// Lowers, compiles and runs every case (many cases share one unit, compiler start-up being
// the cost) against the interpreter. Returns one line per divergent case, or the build error;
// empty when every case agreed.
std::vector<std::string> run(const Compiler& compiler, const std::vector<Case>& cases,
                             const TextEdit& edit = {});

// A test failure for each divergence (the first twenty shown), with every compiler.
void expect_agreement(const std::vector<Case>& cases);

// A built unit loaded into this process; unloaded and its files removed when destroyed.
struct Unit {
    void* handle = nullptr;
    std::string dir;
    ~Unit();
    void* symbol(const std::string& name) const;
};
// Builds C source with the compiler and loads it; null with `error` set when that fails.
std::unique_ptr<Unit> build_unit(const Compiler& compiler, const std::string& source,
                                 std::string& error);

// The first field in which two guest states differ (flags first), or empty.
std::string first_difference(const ArmCpuState& a, const ArmCpuState& b, u64 ca, u64 cb);

// Runs `run` with every compiler and reports what it found as test failures (the first
// twenty), with the count of runs compared.
void expect_with_every_compiler(std::size_t compared,
                                const std::function<std::vector<std::string>(const Compiler&)>& run);

// ---- streams: straight-line code placed in a console's memory ----

// Encodings run as one lowered function against the interpreter's forced step, both on a
// fresh console from the same state and compared instruction by instruction through the
// fingerprint rings, then in the whole register file and the work RAM.
struct Stream {
    std::vector<u32> code;  // ARM words, or THUMB halfwords in the low half
    bool thumb = false;
    u32 base = 0;           // in ROM, IWRAM or EWRAM
    ArmCpuState start{};    // R15 is set to `base`
    u64 seed = 0;
    u16 waitcnt = 0;        // written before the run when not 0
    bool bios = false;      // the open BIOS image loaded (the run fails without it)
    u8 save_chip = 0;       // 1 SRAM, 2 flash (64 KiB): configured, and its bytes compared too
    // Words stored before the run (address, value), as literal pools or data.
    std::vector<std::pair<u32, u32>> data;
    u32 lead_cycles = 0;       // the clock is run this far first (a VBlank mid-stream)
    bool expect_yield = false; // the lowered run must have been re-dispatched mid-stream

    // Several functions instead of `code`: `image` goes to `base`, each function is lowered
    // with a label at every instruction and calls the others by name, and the first is
    // entered with LR holding `stop` (| 1 when `stop_thumb`), where the run ends.
    struct Function {
        u32 start;
        u32 end;  // exclusive
        bool thumb;
    };
    std::vector<u8> image;
    std::vector<Function> functions;
    u32 stop = 0;
    bool stop_thumb = false;
    std::set<u32> idle_branches;  // loop back-edges marked idle
};

// The stream's end: the address after its last instruction, where a stop function waits;
// a stream may also jump to the address after that.
u32 stream_end(const Stream& stream);

// One line per divergent stream, or the build error; empty when all agree.
std::vector<std::string> run_streams(const Compiler& compiler, const std::vector<Stream>& streams,
                                     const TextEdit& edit = {});
void expect_stream_agreement(const std::vector<Stream>& streams);
// The open BIOS image, or empty when the test programs are absent.
const std::vector<u8>& open_bios_image();

}  // namespace lower_diff
