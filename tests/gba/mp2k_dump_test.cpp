// The driver's live state as JSON, from driver states laid out in a console's RAM and ROM.
// Every object must parse as JSON, including states whose pointers lead outside RAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bus_fixture.h"
#include "gba/mp2k.h"
#include "mp2k_fixture.h"

namespace {

constexpr u32 kInfo = DriverMemory::kInfo;

// The driver state is written straight into the memory that the bus reads, so whatever a test puts
// there is what the dump sees. Both bases have a member named `rom`, which is why it is qualified.
struct DumpFixture : BusFixture, DriverMemory {
    DumpFixture() {
        // Sized before its address is handed out, since a later reallocation would leave the bus
        // and DriverMemory with stale pointers. The image covers 0x08000000 to 0x08000FFF.
        BusFixture::rom.assign(0x1000, 0);
        bus.set_rom(BusFixture::rom.data(), BusFixture::rom.size());
        DriverMemory::rom = BusFixture::rom.data();
        rom_size = BusFixture::rom.size();
        ewram = bus.ewram;
        iwram = bus.iwram;
    }
    std::string dump() {
        std::string out;
        gba::mp2k_dump_live(bus, out);
        return out;
    }
};

// The object of channel k, from its opening brace to its closing one.
std::string channel_object(const std::string& json, int k) {
    // The comma after the number keeps channel 1 from matching channel 10 or 11.
    const std::string key = "{\"ch\":" + std::to_string(k) + ",";
    const size_t start = json.find(key);
    if (start == std::string::npos) return {};
    // Stops at the first closing brace, which is right only while a channel object contains no
    // nested object.
    return json.substr(start, json.find('}', start) - start + 1);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// python3 -m json.tool as the judge of validity; skips when python3 is missing.
void expect_valid_json(const std::string& json) {
    // GTEST_SKIP returns from this helper only. The test is marked as skipped, but the caller
    // carries on with its remaining checks.
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    // A writable array, because mkstemp replaces the X characters with the name it picked.
    char path[] = "/tmp/mp2k_dump_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    close(fd);
    // The formatted output is thrown away. Only the exit status counts, and it is nonzero when the
    // text does not parse.
    const std::string command = std::string("python3 -m json.tool ") + path + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << json;
    unlink(path);
}

TEST(Mp2kDump, PointerOutsideRamGivesTheOutOfRamObject) {
    struct Case {
        const char* what;
        u32 pointer;
        const char* expect;
    };
    // The reason shows the pointer in hex and sound_info shows it in decimal: 0x08000010 is
    // 134217744.
    const Case cases[] = {
        {"null pointer", 0, "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x00000000 out of RAM\",\"sound_info\":0}"},
        {"pointer into ROM", 0x0800'0010,
         "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x08000010 out of RAM\",\"sound_info\":134217744}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DumpFixture f;
        // The dump reads the SoundInfo pointer from this address. No driver state is laid out, as
        // the dump ends at the bad pointer.
        f.put32(0x0300'7FF0, c.pointer);
        const std::string json = f.dump();
        EXPECT_EQ(json, c.expect);
        expect_valid_json(json);
    }
}

TEST(Mp2kDump, LiveStateHeadAndChannels) {
    DumpFixture f;
    f.live_driver();
    // The last two arguments come back in channel 0's object as wav_loop 10 and wav_size 200.
    f.wave_header(0x0800'0100, 0x4000, 10, 200);
    f.play(0, 0x03, 0x00, 0x0800'0100, 50);      // ROM sample, header and count fine
    f.play(1, 0x03, 0x00, 0x0800'0200, 50);      // header with size 0
    f.play(2, 0x80, 0x00, 0xFFFF'FFF0, 0);       // wave pointer outside every region
    f.play(3, 0x03, 0x01, 0xFFFF'FFF0, 0);       // tone channel: never corrupt
    f.play(4, 0x40, 0x00, 0x0300'2000, 0x0100'0000);  // RAM sample whose count leaves RAM
    f.wave_header(0x0300'2000, 0, 0, 16);
    // Distinct values in neighbouring fields, so a dump that swapped two of them would not match.
    // Offsets 2, 3, 9 and 32 come out as vol_r, vol_l, env and freq, where 0x00123456 is 1193046.
    f.put8(f.channel(0) + 2, 200);
    f.put8(f.channel(0) + 3, 100);
    f.put8(f.channel(0) + 9, 77);
    f.put32(f.channel(0) + 32, 0x0012'3456);

    const std::string json = f.dump();
    expect_valid_json(json);
    // rfind with position 0 can match only at the start, so this checks a prefix. The address
    // 50335744 is 0x03001000.
    EXPECT_EQ(json.rfind("{\"ok\":true,\"sound_info\":50335744,\"ident\":1752395092,\"live\":true,\"master_vol\":12,"
                         "\"reverb\":5,\"max_chans\":1,\"pcm_freq\":13379,\"spv\":224,\"channels\":[",
                         0),
              0u);
    EXPECT_EQ(channel_object(json, 0),
              "{\"ch\":0,\"active\":true,\"status\":3,\"type\":0,\"vol_r\":200,\"vol_l\":100,\"env\":77,\"count\":50,"
              "\"freq\":1193046,\"wav\":134217984,\"wav_region_ok\":true,\"wav_hdr_ok\":true,\"wav_size\":200,"
              "\"wav_loop\":10,\"loop\":true,\"corrupt\":false}");
    // The image is filled with zeros and no header was written at 0x08000200, so the size reads as
    // 0.
    EXPECT_TRUE(contains(channel_object(json, 1), "\"wav_hdr_ok\":false,\"wav_size\":0"));
    EXPECT_TRUE(contains(channel_object(json, 1), "\"corrupt\":true"));
    EXPECT_TRUE(contains(channel_object(json, 2), "\"wav_region_ok\":false,\"wav_hdr_ok\":false,\"wav_size\":0,"
                                                  "\"wav_loop\":0,\"loop\":false,\"corrupt\":true"));
    // Same wave pointer as channel 2, but the type value 1 exempts it from the check.
    EXPECT_TRUE(contains(channel_object(json, 3), "\"corrupt\":false"));
    EXPECT_TRUE(contains(channel_object(json, 4), "\"corrupt\":true"));
    EXPECT_TRUE(contains(channel_object(json, 11), "\"active\":false"));  // all twelve, whatever the maximum
    // One corrupt channel is enough to set this, and channels 1, 2 and 4 are.
    EXPECT_TRUE(contains(json, "],\"any_corrupt\":true}"));
}

TEST(Mp2kDump, CleanStateIsNotCorruptAndMaximumIsClamped) {
    DumpFixture f;
    // Has to come first, because the lines below overwrite the ident and the channel maximum it
    // sets.
    f.live_driver();
    f.put32(kInfo, 0x6873'6D53);  // "Smsh": not live
    f.put8(kInfo + 6, 40);
    f.wave_header(0x0800'0100, 0, 0, 200);
    f.play(0, 0x03, 0x00, 0x0800'0100, 50);
    const std::string json = f.dump();
    expect_valid_json(json);
    EXPECT_TRUE(contains(json, "\"live\":false,"));
    // The stored maximum of 40 is reported as 12, the number of channels in the dump.
    EXPECT_TRUE(contains(json, "\"max_chans\":12,"));
    // A driver that is not live still gets its channels dumped, unlike one whose pointer is out of
    // RAM. Count 50 is within the sample's 200, so nothing is flagged.
    EXPECT_TRUE(contains(json, "],\"any_corrupt\":false}"));
}

}  // namespace
