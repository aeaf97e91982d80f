// One compile request turned into a loaded native function: the overlay source of the guest
// function, its cache name (address, CRC-32 of its bytes, instruction set), the cache's files
// (".c", ".log", ".so", ".sum"), the compiler run when no verified shared object of that name
// exists, and the load. Keeps nothing between calls; two jobs may run at once as long as they
// are not for the same name in one process.
#pragma once

#include <string>
#include <vector>

#include "common/abi_records.h"
#include "common/types.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_cache_files.h"

namespace vantle {

using ::GbaOverlayCallbacks;

// One compile request. When `own_copy` is not empty it is the code image (a RAM snapshot) and
// the view is ignored.
struct OverlayWorkItem {
    u32 pc = 0;  // bit 0 clear
    bool thumb = false;
    const u8* image = nullptr;  // not owned: the cartridge ROM or the BIOS copy
    u64 image_size = 0;
    u32 image_base = 0;
    std::vector<u8> own_copy;
};

using OverlayEntryFn = void (*)();

// A loaded overlay; the module is never unloaded.
struct OverlayCompiled {
    u32 pc = 0;
    bool thumb = false;
    u32 crc = 0;  // of the guest bytes [pc, end)
    u32 end = 0;
    void* module = nullptr;
    OverlayEntryFn entry = nullptr;
};

// "%08X_%08X_%c": address, CRC-32, 't' or 'a'.
std::string overlay_cache_name(u32 pc, u32 crc, bool thumb);

// The job. `allow_compile` false only loads a verified cached object and writes nothing. On
// failure *error (when given) is replaced by the reason and *result is left alone.
bool overlay_compile_one(const OverlayWorkItem& item, const OverlayCacheDir& cache,
                         const GbaOverlayCallbacks* callbacks, bool allow_compile, HealBackend backend,
                         OverlayCompiled* result, std::string* error);

}  // namespace vantle
