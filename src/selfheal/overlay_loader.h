// Loading overlays and starting the layer: the checked load of one shared object, the
// backends' names and cache directories, and the warm load of what earlier runs compiled.
#pragma once

#include <set>
#include <string>

#include "common/abi_records.h"
#include "common/types.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_cache_files.h"
#include "selfheal/overlay_compile_job.h"

namespace vantle {

using ::GbaOverlayCallbacks;

// "tcc" or "gcc".
const char* heal_backend_name(HealBackend backend);

// Loads the shared object open at `fd` (checked by the caller; `path` is its cache file, named
// in messages and deleted on an ABI mismatch), checks its ABI version, hands it the table and
// resolves the entry for pc. The descriptor is consumed: it stays open while the module is
// loaded, so its /proc name is never reused for another object.
bool load_and_resolve(const std::string& path, int fd, u32 pc, const GbaOverlayCallbacks* callbacks, void** module,
                      OverlayEntryFn* entry, std::string* error);

// "linux-x64-" and 16 hexadecimal digits naming the backend's compiler (path and version line),
// its options, its include flags and the overlay header: an overlay is reused only with the
// same ones.
std::string compiler_cache_tag(HealBackend backend, const std::string& scratch_dir);

// Installs every verified overlay of `cache` that matches the current image; keys in `seen`
// are skipped and every key tried is added. Returns how many were installed.
u32 warm_load_cache_dir(const OverlayCacheDir& cache, HealBackend backend, std::set<u64>* seen);

// Whether a GCC-compatible driver is on PATH; looked up once per process.
bool gcc_toolchain_available();

}  // namespace vantle
