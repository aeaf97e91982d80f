// The memory write trace: the window picks the bytes, the first frame only takes the
// snapshot, a byte changed and changed back within a frame writes nothing, and qel writes the
// trace of a program's results from its step loop.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gba/bus.h"
#include "qel_run.h"
#include "session/wram_trace.h"
#include "support/temp_dir.h"

namespace {

using qel::operator+;
using vantle::session::WramTrace;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(WramTrace, IwramWindowTracesIwramAlone) {
    testfiles::TempDir dir;
    const std::filesystem::path path = dir / "trace.jsonl";
    auto bus = std::make_unique<gba::GbaBus>();
    bus->iwram[4] = 0x11;  // differs from the zero snapshot: the first frame only records it
    {
        WramTrace trace(*bus, path.string().c_str(), 0x03000000, 0x03007FFF);
        trace.dump_frame(10);
        bus->iwram[5] = 0xAB;
        bus->iwram[0x7FFF] = 0x01;
        bus->ewram[0] = 0x22;  // outside the window
        bus->io.regs[0] = 0x33;
        bus->iwram[6] = 0x44;  // changed and changed back within the frame
        bus->iwram[6] = 0x00;
        trace.dump_frame(11);
        trace.dump_frame(11);  // the same frame again
        bus->iwram[5] = 0xAC;
        trace.dump_frame(12);
    }
    const std::vector<std::string> expect = {
        R"({"f":1,"adr":"0x03000005","old":"0x00","val":"0xab"})",
        R"({"f":1,"adr":"0x03007fff","old":"0x00","val":"0x01"})",
        R"({"f":2,"adr":"0x03000005","old":"0xab","val":"0xac"})",
    };
    EXPECT_EQ(lines_of(path), expect);
}

TEST(WramTrace, WindowAcrossTwoMemoriesTracesOnlyItsBytes) {
    testfiles::TempDir dir;
    const std::filesystem::path path = dir / "trace.jsonl";
    auto bus = std::make_unique<gba::GbaBus>();
    {
        WramTrace trace(*bus, path.string().c_str(), 0x03007FFF, 0x04000000);
        trace.dump_frame(0);
        bus->iwram[0x7FFE] = 1;  // below the window
        bus->iwram[0x7FFF] = 2;
        bus->io.regs[0] = 3;
        bus->io.regs[1] = 4;  // above the window
        trace.dump_frame(1);
    }
    const std::vector<std::string> expect = {
        R"({"f":1,"adr":"0x03007fff","old":"0x00","val":"0x02"})",
        R"({"f":1,"adr":"0x04000000","old":"0x00","val":"0x03"})",
    };
    EXPECT_EQ(lines_of(path), expect);
}

// The CPU benchmark publishes a running checksum at the start of EWRAM every round.
TEST(WramTrace, QelTracesFromItsStepLoop) {
    SKIP_WITHOUT_TESTROMS();  // for the open BIOS
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "80"} +
                                      qel::cartridge_args(testfiles::program_image("bench_cpu")),
                                  "VANTLE_WRAM_TRACE=trace.jsonl VANTLE_WRAM_TRACE_LO=0x02000000 "
                                  "VANTLE_WRAM_TRACE_HI=0x0200000F");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(box / "trace.jsonl");
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind(R"({"f":)", 0), 0u);
        EXPECT_NE(line.find(R"("adr":"0x0200000)"), std::string::npos);
    }
    EXPECT_NE(lines.back().find(R"({"f":79,)"), std::string::npos) << "the last dump is of the 80th frame";
}

}  // namespace
