// The ONLINE entry's image patch and plug-ins (registered disabled at start-up under kPluginName).
#pragma once

#include "common/abi_records.h"
#include "common/types.h"

namespace qel::online {

constexpr const char kPluginName[] = "qel.online";
constexpr u32 kTextLookup = 0x0805E330;
constexpr u32 kLinkHandshake = 0x08065E5C;
constexpr u32 kOnlineAction = 0x08000734;
constexpr u32 kOnlineTextId = 900;

// True when the image was at least 16 MiB and its ONLINE text area free (now written).
bool prepare_rom(u8* image, u64 size);
int string_hook(u32 pc, int thumb, ArmCpuState* cpu);
int handshake_hook(u32 pc, int thumb, ArmCpuState* cpu);
int hideout_hook(u32 pc, int thumb, ArmCpuState* cpu);
extern const bool g_hooks_registered;

}  // namespace qel::online
