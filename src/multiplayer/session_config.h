// The configuration of a multiplayer session: its consoles, the link that joins them and the
// input seats. Built by the netplay side, checked and kept unchanged by the session.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace vantle {

struct GbaMachineDescriptor {
    u32 machine_id = 0;
    std::string program_identity;
    std::string cartridge_identity;  // SHA-1 of the ROM image, 40 lowercase hex digits
    u8 boot_source = 0;              // 0 cartridge, 1 Single-Pak multiboot
};

struct GbaLinkGroup {
    static constexpr u8 kCable = 0;
    static constexpr u8 kWireless = 1;
    u8 medium = kCable;
    std::vector<u32> machine_ids;  // in port order
};

struct GbaSessionConfig {
    std::vector<GbaMachineDescriptor> machines;
    std::vector<GbaLinkGroup> links;
    std::vector<u32> seats;  // machine id per input seat
};

}  // namespace vantle
