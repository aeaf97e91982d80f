// An empty stand-in for the generator's cartridge dispatch table, so that a program built
// without generated code (the interpreter-only runner, the tests) still links: every
// cartridge dispatch then goes to the healed functions or the miss path. The generated table
// replaces it at link time.
#include "runtime/runtime.h"

extern "C" {
[[gnu::weak]] extern const DispatchEntry kDispatchTable[1] = {};
[[gnu::weak]] extern const uint32_t kDispatchTableLen = 0;
}
