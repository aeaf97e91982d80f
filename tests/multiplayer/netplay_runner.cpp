// One netplay peer of the link program through the generated open BIOS, without the game's
// front end: the netplay options on the command line, then the run with its window. Exits with
// the run's code, or 1 with "[vantle:netplay] <reason>" as the session host does.
//
//   <runner> ROM BIOS SAVE [--frames N] --netplay-... options
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/file_read.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "multiplayer/netplay_launch.h"
#include "multiplayer/netplay_run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        auto launch = vantle::make_gba_netplay_launch("netplay_runner", std::string(64, 'a'), std::string(64, 'b'), nullptr);
        vantle::parse_gba_netplay_arguments(args, *launch);
        vantle::GbaNetplayBoot boot;
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--frames" && i + 1 < args.size()) boot.frame_limit = std::atoi(args[++i].c_str());
            else rest.push_back(args[i]);
        }
        if (rest.size() != 3 || !launch->enabled) {
            std::fprintf(stderr, "usage: netplay_runner ROM BIOS SAVE [--frames N] --netplay-...\n");
            return 2;
        }
        std::vector<u8> rom;
        if (fileio::read_whole_file(rest[0], rom) != fileio::ReadResult::Ok) throw std::runtime_error("cannot read ROM");
        gba::GbaBios bios;
        std::string error;
        if (!bios.load_from_file(rest[1], "", &error)) throw std::runtime_error(error);
        boot.bios = &bios;
        boot.expected_bios_sha1 = bios.sha1_hex;
        boot.rom = &rom;
        boot.rom_sha1 = gba::sha1(rom.data(), rom.size()).hex();
        boot.title = "netplay_runner";
        boot.save_type = 1;
        boot.save_size = 32768;
        boot.save_path = rest[2];
        boot.base_directory = ".";
        boot.rom_path = rest[0];
        boot.bios_path = rest[1];
        boot.scale = 1;
        return launch->run(*launch, boot);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[vantle:netplay] %s\n", e.what());
        return 1;
    }
}
