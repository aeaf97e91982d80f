// Native-region text: the gate on what a region may hold, the lines a region drops, the
// renames into the region's own functions, and the memory-range guard of single transfers.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

constexpr u32 kPc = 0x0800'0104;

CodegenCtx region() {
    CodegenCtx ctx;
    ctx.native_region = 1;
    ctx.range_start = 0x0800'0100;
    ctx.range_end = 0x0800'0200;
    return ctx;
}

std::string region_text(u32 word, const CodegenCtx& ctx = region()) {
    return ArmCodegen::emit_instr(ArmDecoder::decode(word, kPc), ctx, nullptr);
}

TEST(native_region_text, GateAcceptsAndRefuses) {
    struct Case {
        const char* what;
        u32 word;
        bool accepted;
    };
    const Case cases[] = {
        {"add r0, r1, r2", 0xE081'0002, true},
        {"cmp r0, #1", 0xE350'0001, true},
        {"ldrh r0, [r1, #2]", 0xE1D1'00B2, true},
        {"str r0, [r1], #4", 0xE481'0004, true},
        {"mov pc, r0", 0xE1A0'F000, false},
        {"b", 0xEA00'0010, false},
        {"ldm r1, {r0, r2}", 0xE891'0005, false},
        {"str pc, [r0]", 0xE580'F000, false},
        {"ldr pc, [r0]", 0xE590'F000, false},
        {"mul r0, r1, r2", 0xE000'0291, true},
        {"umull r0, r1, r2, r3", 0xE081'0392, true},
        {"umulls r0, r1, r2, r3 (its N and Z write the status word)", 0xE091'0392, false},
        {"umull pc, r1, r2, r3", 0xE081'F392, false},
        {"swp r0, r1, [r2]", 0xE102'0091, false},
        {"msr cpsr_f, r0", 0xE128'F000, false},
        {"undefined", 0xE7F0'00F0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArmCodegen::supports_native_region(ArmDecoder::decode(c.word, kPc)), c.accepted);
        if (c.accepted) {
            EXPECT_NO_THROW(region_text(c.word));
        } else {
            EXPECT_THROW(
                {
                    try {
                        region_text(c.word);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_STREQ(e.what(), "Unsupported bounded native-region instruction");
                        throw;
                    }
                },
                std::invalid_argument);
        }
    }
    // The context can refuse an instruction the gate lets through.
    const std::set<u32> override_sites{kPc};
    CodegenCtx overridden = region();
    overridden.alu_override_sites = &override_sites;
    EXPECT_THROW(region_text(0xE281'0004, overridden), std::invalid_argument);  // add r0, r1, #4
    // RAM code: its addresses count from a base, its immediates may be read live; a loop
    // region's back-edge stays refused.
    CodegenCtx relocated = region();
    relocated.pc_base = "_base";
    relocated.range_start = kPc;
    EXPECT_NE(std::string::npos, region_text(0xE59F'0004, relocated).find("(_base + 0x00000008u)"));  // ldr r0, [pc, #4]
    CodegenCtx live = relocated;
    live.live_immediate = 1;
    EXPECT_NE(std::string::npos, region_text(0xE3A0'0004, live).find("runtime_native_arm_immediate("));  // mov r0, #4
    CodegenCtx back_edge = relocated;
    back_edge.loop_back_edge = 1;
    EXPECT_THROW(region_text(0xEAFF'FFFE, back_edge), std::invalid_argument);
    // A multiply's cycles past one must fit, or the region leaves for its own text.
    EXPECT_NE(std::string::npos, region_text(0xE000'0291).find("if (!_region.internal_fits(_mw_08000104)) { _region.commit(); goto NR_REF_8000104; }"));
}

// A conditional branch stays in a region until it is taken: then the region ends before it
// (the emitter's NR_EXIT_ label) and the branch's own text runs it. Not taken, it is charged
// as the reference text charges a skipped instruction.
TEST(native_region_text, ConditionalBranchesLeaveWhenTaken) {
    struct Case {
        const char* what;
        Instr in;
        const char* cond;
        const char* next;
    };
    const Case cases[] = {
        {"bne", ArmDecoder::decode(0x1A00'0010, kPc), "0x1u", "0x08000108u"},
        {"bxeq lr", ArmDecoder::decode(0x012F'FF1E, kPc), "0x0u", "0x08000108u"},
        {"thumb bcs", ThumbDecoder::decode(0xD204, kPc), "0x2u", "0x08000106u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ArmCodegen::leaves_native_region(c.in));
        const std::string reference = emit_reference_instr(c.in, {}, nullptr);
        const std::string skip_line = "    uint32_t _cyc_08000104 = ";
        const std::size_t skip = reference.find(skip_line) + skip_line.size();
        const std::string skip_cost = native_region_rename(reference.substr(skip, reference.find(';', skip) - skip));
        EXPECT_EQ(ArmCodegen::emit_instr(c.in, region(), nullptr),
                  std::string("    g_cpu.R[15] = 0x08000104u;\n"
                              "    if (_region.cpu.arm_cond_passes(") + c.cond + ")) goto NR_EXIT_8000104;\n"
                  "    g_cpu.R[15] = " + c.next + ";\n"
                  "    _region.runtime_tick(" + skip_cost + ");\n");
    }
    // Not a way out: unconditional branches, calls, an override site. Relocated code leaves too.
    for (const u32 word : {0xEA00'0010u, 0xE12F'FF1Eu, 0x1B00'0010u}) {
        EXPECT_FALSE(ArmCodegen::leaves_native_region(ArmDecoder::decode(word, kPc)));
        EXPECT_THROW(region_text(word), std::invalid_argument);
    }
    const std::set<u32> override_sites{kPc};
    CodegenCtx overridden = region();
    overridden.alu_override_sites = &override_sites;
    EXPECT_THROW(region_text(0x1A00'0010, overridden), std::invalid_argument);
    CodegenCtx relocated = region();
    relocated.pc_base = "_base";
    relocated.range_start = kPc;
    EXPECT_NE(std::string::npos, region_text(0x1A00'0010, relocated).find("    g_cpu.R[15] = (_base + 0x00000000u);\n"
                                                                       "    if (_region.cpu.arm_cond_passes(0x1u)) goto NR_EXIT_8000104;\n"));
}

// A conditional ALU instruction that leaves the flags alone selects its result and its charge
// instead of branching; flag setters, compares and the text outside regions branch.
TEST(native_region_text, ConditionalResultsAreSelected) {
    const std::string subcs = region_text(0x2040'0001);  // subcs r0, r0, r1
    EXPECT_NE(subcs.find("        const int _p_08000104 = _region.cpu.arm_cond_passes(0x2u);\n"
                         "        const uint32_t _kc_08000104 = _cyc_08000104;\n"
                         "        const uint32_t _kd_08000104 = g_cpu.R[0];\n"),
              std::string::npos)
        << subcs;
    EXPECT_NE(subcs.find("        _cyc_08000104 = vantle_region_select(_p_08000104, _cyc_08000104, _kc_08000104);\n"
                         "        g_cpu.R[0] = vantle_region_select(_p_08000104, g_cpu.R[0], _kd_08000104);\n"),
              std::string::npos)
        << subcs;
    EXPECT_EQ(subcs.find("if (_region.cpu.arm_cond_passes"), std::string::npos) << subcs;
    for (const u32 word : {0x2050'0001u, 0x3150'0000u, 0x11B0'3223u}) {  // subscs, cmpcc, lsrsne
        const std::string text = region_text(word);
        EXPECT_NE(text.find("    if (_region.cpu.arm_cond_passes("), std::string::npos) << text;
        EXPECT_EQ(text.find("vantle_region_select"), std::string::npos) << text;
    }
    EXPECT_EQ(emit_reference_instr(ArmDecoder::decode(0x2040'0001, kPc), {}, nullptr).find("vantle_region_select"),
              std::string::npos);
}

TEST(native_region_text, OutsideARegionTheReferenceTextIsUnchanged) {
    const Instr b = ArmDecoder::decode(0xEA00'0010, kPc);
    bool flag = true;
    EXPECT_EQ(ArmCodegen::emit_instr(b, {}, &flag), emit_reference_instr(b, {}, nullptr));
    EXPECT_FALSE(flag);
}

TEST(native_region_text, DroppedLinesAndRenames) {
    const std::string text = region_text(0xE581'0004);  // str r0, [r1, #4]
    EXPECT_EQ(text.find("runtime_should_yield"), std::string::npos) << text;
    EXPECT_EQ(text.find("insn_fp"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime_trace_event"), std::string::npos) << text;
    // The trace call goes with the rest of its line and its line break; its indentation
    // stays, in front of the write that follows.
    EXPECT_NE(text.find("    _cyc_08000104 += _region.runtime_prefetch_adjust(_mc_08000104, _ea_08000104, 0x08000104u, 0u);\n"
                        "        _region.bus_write_u32(_ea_08000104, g_cpu.R[0]);\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("_region.runtime_mem_cycles(_ea_08000104, 4u, 0u)"), std::string::npos) << text;
    EXPECT_NE(text.find("    _region.runtime_tick(_cyc_08000104);\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(uint32_t)_region.waits.n32[8]"), std::string::npos) << text;

    EXPECT_EQ(native_region_rename("g_cpu.R[1] = bus_read_u8(a) + cpsr_c() + arm_set_nzcv_add(x);"),
              "g_cpu.R[1] = _region.bus_read_u8(a) + _region.cpu.cpsr_c() + _region.cpu.arm_set_nzcv_add(x);");
    EXPECT_EQ(native_region_rename("my_runtime_tick(runtime_tick2); xbus_read_u8; arm_set_nz_"),
              "my_runtime_tick(runtime_tick2); xbus_read_u8; arm_set_nz_");
}

TEST(native_region_text, SingleTransferGuardNamesItsReentryLabel) {
    const std::string text = region_text(0xE591'0004);  // ldr r0, [r1, #4]
    EXPECT_NE(text.find("    uint32_t _post_08000104 = _base_08000104 + _off_08000104;\n"
                        "    if (!_region.memory_range(_ea_08000104, 4u, false)) { _region.commit(); goto NR_REF_8000104; }\n"
                        "    uint32_t _mc_08000104 = _region.runtime_mem_cycles(_ea_08000104, 4u, 0u);\n"),
              std::string::npos)
        << text;
    EXPECT_NE(region_text(0xE1C1'00B2).find("_region.memory_range(_ea_08000104, 2u, true)"),  // strh r0, [r1, #2]
              std::string::npos);
}

TEST(native_region_text, BlockOfInstructions) {
    const std::vector<Instr> list = {ArmDecoder::decode(0xE081'0002, 0x0800'0100),
                                     ArmDecoder::decode(0xE591'0004, 0x0800'0104)};
    const EmittedBlock block = ArmCodegen::emit_block(list, region());
    EXPECT_EQ(block.instruction_count, 2u);
    EXPECT_EQ(block.has_unsupported, 0);
    EXPECT_EQ(block.text, ArmCodegen::emit_instr(list[0], region(), nullptr) +
                              ArmCodegen::emit_instr(list[1], region(), nullptr));
}

}  // namespace
}  // namespace armv4t
