// Differential harness of the instruction lowering: lowers decoded instructions, compiles the
// text with a real compiler as a child process into a shared object that resolves against this
// test binary's runtime, and runs each lowered instruction and the reference interpreter from
// the same guest state, naming the first field that differs.
#pragma once

#include <functional>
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

}  // namespace lower_diff
