// tests/runtime/trace_test.cpp: the event ring, fingerprints, logs and their files
// (src/runtime/trace.cpp, src/runtime/trace_records.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/guest_fixture.h"
#include "support/test_files.h"

namespace {

// Records known events, fingerprints and log entries, then reads them back as copies, as a dump on
// stderr or as files, and compares exact numbers and text. The inputs are process-wide: registers
// and the cycle counter are set before a record is made, and the record captures them. Events are
// kept only while tracing is on, so the fixture switches it on after the base setup. The tests
// count on starting with empty rings, since they expect sequence numbers from 1.
class RuntimeTrace : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        g_runtime_trace_enabled = 1;
    }
    // The running test's name goes into the file name, so tests that share the temporary directory
    // do not meet in one file. The same name gives the same path on every call within a test.
    std::filesystem::path temp(const char* name) {
        const auto info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::filesystem::temp_directory_path() / (std::string(info->name()) + "_" + name);
    }
};

// A newline at the end of the text adds no empty last line, so the size is the number of lines
// printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened gives an empty list, which the callers' comparisons then reject.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    return lines_of({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

TEST_F(RuntimeTrace, DumpPrintsTheHeldEventsOldestFirst) {
    // The index goes into both the pc and the value, so each line can be told apart: the tenth
    // event has pc 0x08000000 + 4 * 9 = 0x08000024.
    for (u32 i = 0; i < 10; ++i) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000000 + 4 * i, 0x08001000, i, 0);
    ::testing::internal::CaptureStderr();
    // Asking for more than is held prints what there is: a heading and ten events, eleven lines.
    runtime_trace_dump_recent(1000);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "runtime_trace: last 10 event(s)");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(lines[1].rfind("  #1 branch   pc=0x08000000 cpsr=0x0000001F addr=0x08001000 value=0x00000000", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[10].find("#10 branch   pc=0x08000024"), std::string::npos) << lines[10];
}

TEST_F(RuntimeTrace, DumpNamesTheSymbolsOfPcAndAddress) {
    // The function has size 0 and still names the pc 8 bytes after it, while the data address
    // 0x03000010 falls inside the 0x40 bytes of its symbol. Both tables are static, so they
    // outlive the registration.
    static const GbaSymbolEntry functions[] = {{0x08000100, 0, "gf_main"}};
    static const GbaSymbolEntry data[] = {{0x03000000, 0x40, "g_state"}};
    gba_symbol_register_cart(functions, 1);
    gba_data_symbol_register_cart(data, 1);
    g_cpu.R[13] = 0x03007F00;
    runtime_trace_event(vantle::kTraceMemWrite, 0x08000108, 0x03000010, 0x55, 4);
    ::testing::internal::CaptureStderr();
    runtime_trace_dump_recent(1);
    const std::string text = ::testing::internal::GetCapturedStderr();
    // The symbols are taken out again before the checks, so that later tests in the process see
    // plain addresses.
    gba_symbol_register_cart(nullptr, 0);
    gba_data_symbol_register_cart(nullptr, 0);
    EXPECT_NE(text.find("#1 mem_w    pc=0x08000108 <gf_main+0x8> cpsr=0x0000001F addr=0x03000010 <g_state+0x10> "
                        "value=0x00000055 aux=0x4"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("sp=0x03007F00"), std::string::npos) << text;
}

TEST_F(RuntimeTrace, RingKeepsTheNewest4096) {
    // With 4096 places for 5000 events, the oldest one left is number 5000 - 4096 + 1 = 905.
    for (u32 i = 0; i < 5000; ++i) runtime_trace_event(vantle::kTraceDispatch, i, 0, 0, 0);
    std::vector<RuntimeTraceEvent> out(4096);
    ASSERT_EQ(runtime_trace_copy_recent(out.data(), 4096), 4096u);
    EXPECT_EQ(out.front().seq, 905u);
    EXPECT_EQ(out.back().seq, 5000u);
    for (u32 i = 1; i < out.size(); ++i) ASSERT_EQ(out[i].seq, out[i - 1].seq + 1);
    // A smaller request gives the newest events, still oldest first: 4998, 4999, 5000.
    EXPECT_EQ(runtime_trace_copy_recent(out.data(), 3), 3u);
    EXPECT_EQ(out[0].seq, 4998u);
    EXPECT_EQ(runtime_trace_copy_recent(nullptr, 3), 0u);
    EXPECT_EQ(runtime_trace_copy_recent(out.data(), 0), 0u);
    // The switch governs reading as well as recording, so it is turned back on before checking
    // that the event in between was dropped.
    g_runtime_trace_enabled = 0;
    EXPECT_EQ(runtime_trace_copy_recent(out.data(), 3), 0u) << "nothing while tracing is off";
    runtime_trace_event(vantle::kTraceDispatch, 0, 0, 0, 0);
    g_runtime_trace_enabled = 1;
    EXPECT_EQ(runtime_trace_copy_recent(out.data(), 1), 1u);
    EXPECT_EQ(out[0].seq, 5000u) << "an event while off is not recorded";
}

TEST_F(RuntimeTrace, ResetEmptiesRingsAndClock) {
    g_runtime_cycles = 1234;
    runtime_trace_event(vantle::kTraceDispatch, 1, 0, 0, 0);
    runtime_insn_fp();
    runtime_trace_reset();
    // Tracing is switched on again explicitly, so the next event is recorded whatever the reset
    // did to the switch.
    g_runtime_trace_enabled = 1;
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(runtime_fp_count(), 0u);
    runtime_trace_event(vantle::kTraceDispatch, 2, 0, 0, 0);
    RuntimeTraceEvent e{};
    ASSERT_EQ(runtime_trace_copy_recent(&e, 4), 1u);
    EXPECT_EQ(e.seq, 1u) << "the sequence starts again";
}

// The ring's storage appears with the first fingerprint. Before that, saving returns 0 and does
// not even create the file.
TEST_F(RuntimeTrace, FingerprintRingExistsOnlyOnceAsked) {
    EXPECT_FALSE(vantle::runtime_state().trace.fingerprints.slots);
    EXPECT_EQ(runtime_fp_save_file(temp("none.gfp").c_str()), 0u) << "no ring";
    EXPECT_FALSE(std::filesystem::exists(temp("none.gfp")));
    runtime_insn_fp();
    EXPECT_TRUE(vantle::runtime_state().trace.fingerprints.slots);
    EXPECT_EQ(runtime_fp_count(), 1u);
}

TEST_F(RuntimeTrace, Gfp1FileOfThreeRecords) {
    // Cycles, pc and R3 change with every record, so a wrong offset or record size shows up in the
    // second one.
    for (u32 i = 0; i < 3; ++i) {
        g_runtime_cycles = 100 + i;
        g_cpu.R[15] = 0x08000000 + 2 * i;
        g_cpu.R[3] = 0x30 + i;
        runtime_insn_fp();
    }
    const auto path = temp("three.gfp");
    ASSERT_EQ(runtime_fp_save_file(path.c_str()), 3u);
    const std::vector<u8> bytes = testfiles::read_file(path);
    // The file is a 16-byte header and three records of 80 bytes. The header holds the record size
    // at byte 4 and the count at byte 8.
    ASSERT_EQ(bytes.size(), 16u + 240u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GFP1");
    EXPECT_EQ(bytes[4], 80u);
    EXPECT_EQ(bytes[8], 3u);
    // Skips the header and the first record. Inside a record the cycles start at byte 0, the pc at
    // 8 and the registers at 16, so R3 is at 16 + 3 * 4 = 28.
    const u8* second = bytes.data() + 16 + 80;
    EXPECT_EQ(second[0], 101u) << "cycles";
    EXPECT_EQ(second[8] | (second[9] << 8), 0x0002) << "pc low half";
    EXPECT_EQ(second[16 + 3 * 4], 0x31u) << "R3";
    EXPECT_EQ(runtime_fp_save_file(nullptr), 0u);
    std::filesystem::remove(path);
}

TEST_F(RuntimeTrace, TailCsvRowCounts) {
    for (u32 i = 0; i < 5; ++i) {
        g_cpu.R[15] = 0x08000000 + 2 * i;
        runtime_insn_fp();
    }
    struct Case {
        u32 max;
        u32 rows;
        const char* first_pc;
    };
    // A limit of 0 means no limit, and one above the number held gives all five. A limit of 2
    // keeps the newest two, which start at the fourth fingerprint, pc 0x08000006.
    const Case cases[] = {{0, 5, "0x08000000"}, {2, 2, "0x08000006"}, {50, 5, "0x08000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        const auto path = temp("tail.csv");
        EXPECT_EQ(runtime_fp_save_tail_csv(path.c_str(), c.max), c.rows);
        const std::vector<std::string> lines = file_lines(path);
        ASSERT_EQ(lines.size(), c.rows + 1);
        EXPECT_EQ(lines[0], "idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15");
        // The idx column counts rows of the file from 0, not places in the ring, so it is 0 even
        // when older fingerprints were cut off.
        EXPECT_EQ(lines[1].rfind(std::string("0,0,") + c.first_pc + ",0x0000001F,0x00000000", 0), 0u) << lines[1];
        std::filesystem::remove(path);
    }
    u64 stamps[4];
    // Only the third fingerprint has this pc, and the return value is the number of matches.
    EXPECT_EQ(runtime_fp_query_pc(0x08000004, 4, stamps), 1u);
    EXPECT_EQ(runtime_fp_query_pc(0x08000100, 4, stamps), 0u);
}

TEST_F(RuntimeTrace, IrqLogFillsAndSwiLogStaysOffWithoutItsSwitch) {
    // Cycles and the halt flag are not arguments of the record call; it takes them from these
    // globals.
    g_runtime_cycles = 77;
    g_runtime_irq_from_halt = 1;
    runtime_irq_log_record(0x0001, 0x08000200, 0x1F);
    runtime_swi_log_record(5, 0x08000300, 1, 2, 3, 4, 0);
    EXPECT_EQ(runtime_irq_log_count(), 1u);
    RuntimeIrqLogEntry entry{};
    ASSERT_EQ(runtime_irq_log_copy_recent(&entry, 8), 1u);
    EXPECT_EQ(entry.cycles, 77u);
    EXPECT_EQ(entry.from_halt, 1u);
    const auto irq_path = temp("irq.csv");
    EXPECT_EQ(runtime_irq_log_save_file(irq_path.c_str()), 1u);
    // The text is compared exactly, and this file prints cpsr in lower-case hex, unlike the
    // fingerprint CSV.
    EXPECT_EQ(file_lines(irq_path), (std::vector<std::string>{"seq,cycles,src,ret,cpsr,from_halt",
                                                              "0,77,0x0001,0x08000200,0x0000001f,1"}));
    const auto swi_path = temp("swi.csv");
    // With no entries the return value is 0, but the file is still written with its heading.
    EXPECT_EQ(runtime_swi_log_save_file(swi_path.c_str()), 0u);
    EXPECT_EQ(file_lines(swi_path), (std::vector<std::string>{"seq,cycles,imm,ret,r0,r1,r2,lr,iwflags"}));
    std::filesystem::remove(irq_path);
    std::filesystem::remove(swi_path);
}

TEST_F(RuntimeTrace, InterruptEntryIsLogged) {
    Console console;
    console.raise_irq(gba::GbaIo::kIrqVBlank);
    // The handler acknowledges the line, or the return would take the interrupt again.
    g_bios_irq_vector = [&console] {
        console.write16(0x202, 0xFFFF);
        // In an ARM interrupt the link register holds the return address plus 4, so 4 is taken off
        // before returning.
        runtime_exception_return(g_cpu.R[14] - 4);
    };
    // The handler runs inside this call, so the interrupt is over when it returns and the log and
    // ring can be read at once.
    runtime_irq(0x08000100);
    RuntimeIrqLogEntry entry{};
    ASSERT_EQ(runtime_irq_log_copy_recent(&entry, 1), 1u);
    EXPECT_EQ(entry.src, 0x0001u);
    EXPECT_EQ(entry.ret, 0x08000100u);
    RuntimeTraceEvent e{};
    ASSERT_EQ(runtime_trace_copy_recent(&e, 1), 1u) << "the last event: the dispatch of the vector";
    // 0x18 is the ARM interrupt vector.
    EXPECT_EQ(e.pc, 0x18u);
}

}  // namespace
