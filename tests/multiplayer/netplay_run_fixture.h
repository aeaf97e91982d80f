// What the netplay run's tests start from: a folder of their own, a 1 KiB cartridge, a BIOS of
// zeros that the boot demands, and a two-player launch and an SRAM boot over them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gba/bios.h"
#include "gba/digest.h"
#include "multiplayer/netplay_launch.h"
#include "netplay_fixture.h"

namespace netplay_test {

class NetplayRunFixture : public NetplayTest {
public:
    void SetUp() override {
        NetplayTest::SetUp();
        dir = std::filesystem::temp_directory_path() / ("netplay_run_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::vector<u8> zeros(gba::GbaBios::kImageBytes, 0);
        ASSERT_TRUE(bios.load_from_bytes(zeros.data(), zeros.size(), ""));
        rom.assign(1024, 0x11);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        NetplayTest::TearDown();
    }

    vantle::GbaNetplayLaunch two_player_launch(void (*setup)(vantle::GbaInstance&) = nullptr) const {
        vantle::GbaNetplayLaunch l =
            *vantle::make_gba_netplay_launch("qel-test", std::string(64, 'a'), std::string(64, 'b'), setup);
        l.enabled = true;
        l.session = 7;
        return l;
    }
    vantle::GbaNetplayBoot sram_boot() const {
        vantle::GbaNetplayBoot b;
        b.bios = &bios;
        b.expected_bios_sha1 = bios.sha1_hex;
        b.rom = &rom;
        b.rom_sha1 = gba::sha1(rom.data(), rom.size()).hex();
        b.save_type = 1;
        b.save_size = 32768;
        b.base_directory = dir.string();
        return b;
    }

    std::filesystem::path dir;
    gba::GbaBios bios;
    std::vector<u8> rom;
};

}  // namespace netplay_test
