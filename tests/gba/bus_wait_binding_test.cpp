// tests/gba/bus_wait_binding_test.cpp: a bus bound into the shared wait table takes its timings
// back when the table changes hands; the wait rows come back only when something wrote them,
// so every writer of the rows must say so (src/gba/bus_timing.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gba/bus.h"
#include "gba/bus_fixture.h"

namespace {

struct RowWriteCase {
    const char* what;
    std::function<void(gba::GbaBus&)> write;
};

// Each changes the bound table while its bus owns it.
const RowWriteCase kTableWrites[] = {
    {"WAITCNT write", [](gba::GbaBus& bus) { bus.write16(0x04000204, 0x4317); }},
    {"WAITCNT low byte", [](gba::GbaBus& bus) { bus.write8(0x04000204, 0x14); }},
    {"MEMCTL write (EWRAM waits)", [](gba::GbaBus& bus) { bus.write32(0x04000800, 0x0E000020); }},
    {"WAITCNT refreshed from the I/O registers",
     [](gba::GbaBus& bus) {
         bus.io.regs[0x204] = 0x5B;
         bus.io.regs[0x205] = 0x40;
         bus.refresh_waitstates();
     }},
    {"bus record loaded (the table re-derived from WAITCNT as the I/O registers hold it)",
     [](gba::GbaBus& bus) {
         BusFixture source;
         bus.io.regs[0x204] = 0x17;
         bus.io.regs[0x205] = 0x43;
         vantle::debug::SnapshotWriter w;
         source.bus.serialize(w);
         vantle::debug::SnapshotReader r(w.data.data(), w.data.size());
         bus.deserialize(r);
         ASSERT_TRUE(r.ok);
     }},
    {"prefetch words alone",
     [](gba::GbaBus& bus) {
         bus.waits->prefetch_head = 0x08000120;
         bus.waits->prefetch_buffered = 3;
         bus.waits->prefetch_fill = 1;
     }},
};

bool same_table(const RuntimeWaitTable& a, const RuntimeWaitTable& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(GbaBusWaitBinding, TheOwnerTakesBackWhatItsBoundTableHolds) {
    for (const bool handed_on : {true, false}) {
        for (const RowWriteCase& c : kTableWrites) {
            SCOPED_TRACE(::testing::Message() << c.what << (handed_on ? ", handed on" : ", unbound"));
            BusFixture first;
            BusFixture second;
            RuntimeWaitTable table{};
            first.bus.bind_wait_table(&table);
            ASSERT_EQ(first.bus.waits, &table);
            c.write(first.bus);
            const RuntimeWaitTable held = table;
            ASSERT_FALSE(same_table(held, first.bus.own_waits)) << "the case wrote nothing";
            if (handed_on) second.bus.bind_wait_table(&table);
            else first.bus.bind_wait_table(nullptr);
            EXPECT_EQ(first.bus.waits, &first.bus.own_waits);
            EXPECT_TRUE(same_table(first.bus.own_waits, held));
            if (handed_on) {
                EXPECT_TRUE(same_table(table, second.bus.own_waits));
                second.bus.bind_wait_table(nullptr);
            }
            EXPECT_EQ(gba::GbaBus::wait_table_owner(), nullptr);
        }
    }
}

// Two buses taking turns keep their own rows however often the table changes hands.
TEST(GbaBusWaitBinding, TurnsKeepEachBusItsOwnRows) {
    BusFixture a;
    BusFixture b;
    RuntimeWaitTable table{};
    a.bus.bind_wait_table(&table);
    a.bus.write16(0x04000204, 0x4317);
    const RuntimeWaitTable a_rows = table;
    b.bus.bind_wait_table(&table);
    const RuntimeWaitTable b_rows = table;
    for (int turn = 0; turn < 3; ++turn) {
        a.bus.bind_wait_table(&table);
        EXPECT_TRUE(same_table(table, a_rows));
        b.bus.bind_wait_table(&table);
        EXPECT_TRUE(same_table(table, b_rows));
    }
    b.bus.write16(0x04000204, 0x0005);
    const RuntimeWaitTable b_written = table;
    a.bus.bind_wait_table(&table);
    EXPECT_TRUE(same_table(table, a_rows));
    b.bus.bind_wait_table(&table);
    EXPECT_TRUE(same_table(table, b_written));
    b.bus.bind_wait_table(nullptr);
}

}  // namespace
