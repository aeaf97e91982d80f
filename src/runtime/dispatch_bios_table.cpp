// An empty stand-in for the generator's BIOS dispatch table (see dispatch_tables.cpp); kept in
// its own file so that a program providing one of the two tables links the other's stand-in
// only.
#include "runtime/runtime.h"

extern "C" {
[[gnu::weak]] extern const DispatchEntry kBiosDispatchTable[1] = {};
[[gnu::weak]] extern const uint32_t kBiosDispatchTableLen = 0;
}
