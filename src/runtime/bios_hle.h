// BIOS call emulation: a native handler for the BIOS calls that only compute or transform
// memory, installed as the runtime's software-interrupt hook, and the register state the BIOS
// leaves when it hands over to the cartridge. Guest thread only.
#pragma once

#include "common/types.h"

namespace gba {

enum BiosHleMode : int {
    kBiosLle = 0,  // every call runs the BIOS code
    kBiosHle = 1,  // handled calls run natively, the rest run the BIOS code
};

void bios_hle_set_mode(BiosHleMode mode);
BiosHleMode bios_hle_mode();
const char* bios_hle_mode_name(BiosHleMode mode);
bool bios_native_math_enabled();

// True for the call numbers the native handler may perform (it can still decline one).
bool bios_hle_handles(u32 swi);

// The cartridge start state: CPU registers and banked stacks as the BIOS leaves them, no
// interrupt handler, identity affine parameters for BG2 and BG3.
void bios_hle_boot_skip(u32 entry);

}  // namespace gba
