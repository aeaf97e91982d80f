#include "runtime/guest_access_bus.h"

#include "runtime/runtime.h"

namespace vantle {

u8 GuestAccessBus::read8(u32 address) { return static_cast<u8>(bus_read_u8(address)); }
u16 GuestAccessBus::read16(u32 address) { return static_cast<u16>(bus_read_u16(address)); }
u32 GuestAccessBus::read32(u32 address) { return bus_read_u32(address); }
void GuestAccessBus::write8(u32 address, u8 value) { bus_write_u8(address, value); }
void GuestAccessBus::write16(u32 address, u16 value) { bus_write_u16(address, value); }
void GuestAccessBus::write32(u32 address, u32 value) { bus_write_u32(address, value); }
int GuestAccessBus::access_cycles(u32 address, u8 size, bool sequential) const {
    return console->access_cycles(address, size, sequential);
}
int GuestAccessBus::code_wait(u32 address, bool thumb, bool sequential) const {
    return console->code_wait(address, thumb, sequential);
}
int GuestAccessBus::prefetch_stall(int cycles, u32 pc, bool thumb) { return console->prefetch_stall(cycles, pc, thumb); }

}  // namespace vantle
