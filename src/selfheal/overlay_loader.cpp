/*
 * Turns the start of a session into a running overlay layer: it reads the environment switches,
 * picks a backend, derives a cache directory and loads earlier compiled objects before the worker
 * starts. The directory name carries a digest of everything that shapes a compile, so a changed
 * compiler, option or header leads to another directory instead of a stale object. Each cached
 * name found there yields only a key; the compile job, called with compiling disallowed, decides
 * whether a stored object still fits the current code image. The settings have to be complete
 * before the warm load and the worker, because both work from them.
 */
#include "selfheal/overlay_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/env.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "runtime/runtime.h"
#include "selfheal/overlay_layer.h"
#include "selfheal/overlay_layer_internal.h"
#include "selfheal/overlay_source.h"

namespace vantle {

namespace {

// The cache's last component follows the interface version: objects built for another
// version sit in a directory of their own, never read again.
const std::string& abi_directory() {
    static const std::string name = "abi" + std::to_string(kOverlayAbiVersion) + "-ram3";
    return name;
}

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

std::string join(const std::string& a, const std::string& b) { return a.empty() || a.back() == '/' ? a + b : a + "/" + b; }

std::string first_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
}

// The text of the headers an overlay compiles against, each as the first include directory
// holding it gives it.
std::string header_text(const std::vector<std::string>& include_flags) {
    // A header found in no directory adds nothing. Each flag needs at least two characters, since
    // substr(2) drops a prefix such as -I and throws on a shorter string.
    std::string texts;
    for (const char* name : {"overlay_runtime_arm.h", "abi_records.h", "common/wait_table.h", "runtime/generated_code.h",
                             "runtime/native_region.h", "runtime/native_region_records.h"}) {
        for (const std::string& flag : include_flags) {
            std::ifstream in(flag.substr(2) + "/" + name, std::ios::binary);
            if (!in) continue;
            std::ostringstream text;
            text << in.rdbuf();
            texts += text.str();
            break;
        }
    }
    return texts;
}

// "%08X_%08X_%c.so" with a or t: the cache name of a shared object.
bool cached_object_name(const char* name, u32* pc, bool* thumb) {
    // The length is 8 + 1 + 8 + 1 + 1 + 3 = 22, and testing it first keeps the fixed indexes below
    // in bounds. For example, 08000100_1234ABCD_t.so gives pc 0x08000100 and thumb true; the
    // second field is not read back.
    if (std::strlen(name) != 22 || name[8] != '_' || name[17] != '_' || std::strcmp(name + 19, ".so") != 0) return false;
    if (name[18] != 'a' && name[18] != 't') return false;
    for (int k = 0; k < 8; ++k)
        if (std::isxdigit(static_cast<unsigned char>(name[k])) == 0) return false;
    *pc = static_cast<u32>(std::strtoul(std::string(name, 8).c_str(), nullptr, 16));
    *thumb = name[18] == 't';
    return true;
}

// The layout is ROM directory, backend, compiler tag, interface version, so one ROM can keep
// objects of both backends side by side.
std::string cache_dir_for(const std::string& rom_dir, HealBackend backend, const std::string& scratch) {
    return join(join(join(rom_dir, heal_backend_name(backend)), compiler_cache_tag(backend, scratch)), abi_directory());
}

// Only the exact lower-case values 0, false and off count; unset or any other text leaves healing
// on.
bool recompile_switched_off() {
    const char* value = std::getenv("VANTLE_SELFHEAL_RECOMPILE");
    return value != nullptr && (std::strcmp(value, "0") == 0 || std::strcmp(value, "false") == 0 ||
                                std::strcmp(value, "off") == 0);
}

// An explicit choice is taken without checking that the compiler exists. Unset or unknown values
// probe for tcc first, then gcc, and settle on tcc when neither is found.
HealBackend choose_backend() {
    const char* chosen = std::getenv("VANTLE_HEAL_BACKEND");
    if (chosen != nullptr && std::strcmp(chosen, "gcc") == 0) return HealBackend::gcc;
    if (chosen != nullptr && (std::strcmp(chosen, "tcc") == 0 || std::strcmp(chosen, "auto-no-gcc") == 0))
        return HealBackend::tcc;
    if (overlay_toolchain_tcc_available()) return HealBackend::tcc;
    return gcc_toolchain_available() ? HealBackend::gcc : HealBackend::tcc;
}

// An empty result means no BIOS image is available; otherwise it is exactly 0x4000 bytes, that is
// 16 KiB.
std::vector<u8> bios_copy(const gba::GbaBios* bios) {
    std::vector<u8> bytes;
    if (bios == nullptr || !bios->loaded) return bytes;
    bytes.resize(0x4000);
    for (u32 offset = 0; offset < 0x4000; ++offset) bytes[offset] = bios->read8(offset);
    return bytes;
}

}  // namespace

const char* heal_backend_name(HealBackend backend) { return backend == HealBackend::tcc ? "tcc" : "gcc"; }

bool gcc_toolchain_available() {
    // -1 means not asked yet, so a later change of PATH has no effect on the answer.
    static int answer = -1;
    if (answer < 0) answer = cxx_driver_on_path().empty() ? 0 : 1;
    return answer == 1;
}

std::string compiler_cache_tag(HealBackend backend, const std::string& scratch_dir) {
    const std::string compiler = overlay_compiler_path(backend);
    const std::vector<std::string> includes = overlay_include_flags();
    std::string identity = compiler + '\n';
    // The version line needs a directory for its log. Without one, or when the compiler fails to
    // run, the digest rests on the path, options and headers alone.
    if (!compiler.empty() && !scratch_dir.empty()) {
        // The process id keeps two processes sharing one cache from writing the same log.
        const std::string log = join(scratch_dir, ".compiler-version." + std::to_string(::getpid()));
        std::string ignored;
        const std::vector<std::string> ask{compiler, backend == HealBackend::tcc ? "-v" : "--version"};
        if (run_process(ask, log, &ignored, 10) == 0) identity += first_line(log);
        ::unlink(log.c_str());
    }
    // Fixed words replace the real file names, so the digest depends on the options and not on
    // which function is compiled.
    for (const std::string& arg : overlay_compile_argv(backend, compiler, includes, "OUT", "IN")) identity += '\n' + arg;
    identity += '\n' + header_text(includes);
    return "linux-x64-" + gba::sha1(identity.data(), identity.size()).hex().substr(0, 16);
}

bool load_and_resolve(const std::string& path, int fd, u32 pc, const GbaOverlayCallbacks* callbacks, void** module,
                      OverlayEntryFn* entry, std::string* error) {
    // Opening through the descriptor loads the very file the caller checked, even if the path has
    // been replaced since.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    void* handle = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        ::close(fd);
        return fail(error, "dlopen(" + path + ") failed: " + (why != nullptr ? why : "unknown error"));
    }
    // Every failure after a successful dlopen has to go through this, which releases the module
    // before its descriptor.
    const auto unload = [&] {
        ::dlclose(handle);
        ::close(fd);
    };
    using AbiFn = u32 (*)();
    using InitFn = void (*)(const GbaOverlayCallbacks*);
    const auto abi = reinterpret_cast<AbiFn>(::dlsym(handle, "overlay_abi"));
    // A missing export counts as version 0 and is handled as a mismatch.
    const u32 version = abi != nullptr ? abi() : 0;
    if (version != kOverlayAbiVersion) {
        unload();
        ::unlink(path.c_str());
        // warm_load_cache_dir recognises this message by its opening words, so they must stay the
        // same in both places.
        return fail(error, "ABI mismatch in " + path + " (dll=" + std::to_string(version) + " runtime=" +
                               std::to_string(kOverlayAbiVersion) + ") \u2014 rejecting + deleting stale cache entry");
    }
    const auto init = reinterpret_cast<InitFn>(::dlsym(handle, "overlay_init"));
    if (init == nullptr) {
        unload();
        return fail(error, "no overlay_init in " + path);
    }
    // The generated overlay_init keeps the pointer itself, so the table must outlive the module.
    // It runs before the entry is handed out, as the body reaches the runtime through that table.
    init(callbacks);
    char name[24];
    // Must match the export name written by emit_overlay_c: upper-case, eight digits, bit 0 clear.
    std::snprintf(name, sizeof name, "func_%08X", pc);
    const auto fn = reinterpret_cast<OverlayEntryFn>(::dlsym(handle, name));
    if (fn == nullptr) {
        unload();
        return fail(error, std::string("no ") + name + " export in " + path);
    }
    *module = handle;
    *entry = fn;
    // On success the descriptor deliberately stays open.
    return true;
}

u32 warm_load_cache_dir(const OverlayCacheDir& cache, HealBackend backend, std::set<u64>* seen) {
    std::string why;
    struct stat info {};
    // A directory that does not exist yet is normal on a first run, so it returns before the
    // privacy check can print a refusal.
    if (::lstat(cache.dir.c_str(), &info) != 0) return 0;
    if (!cache_dir_private(cache, &why)) {
        std::fprintf(stderr, "self_heal: refusing the overlay cache: %s\n", why.c_str());
        return 0;
    }
    DIR* dir = ::opendir(cache.dir.c_str());
    if (dir == nullptr) return 0;
    u32 count = 0;
    while (const dirent* found = ::readdir(dir)) {
        u32 pc = 0;
        bool thumb = false;
        if (!cached_object_name(found->d_name, &pc, &thumb)) continue;
        const u64 key = overlay_key(pc, thumb);
        // Names differing only in the second field share a key, and the job is given the image
        // rather than the name, so one attempt per key is enough.
        if (!seen->insert(key).second) continue;
        OverlayWorkItem item;
        if (!build_work_item(pc, thumb, false, &item)) continue;
        OverlayCompiled result;
        std::string error;
        // The false argument forbids compiling, so start-up only reuses what is stored.
        if (run_overlay_compile_job(item, cache, false, backend, &result, &error)) {
            // No code bytes are passed because the item was built with RAM code disallowed.
            install_healed(key, result, nullptr);
            ++count;
        } else if (error.rfind("refusing", 0) == 0 || error.rfind("ABI mismatch", 0) == 0) {
            // A stale name is silent; a file that was refused or deleted is worth a line.
            std::fprintf(stderr, "self_heal: %s\n", error.c_str());
        }
    }
    ::closedir(dir);
    return count;
}

void overlay_loader_init(const std::string& base_dir, const std::string& rom_key, const gba::GbaBios* bios) {
    // Tested before the other switch, so strict mode wins; both early returns leave the settings
    // untouched and start no worker.
    if (env_switch_on("VANTLE_STRICT_STATIC")) {
        overlay_layer_set_active(false);
        std::printf("strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
        return;
    }
    if (recompile_switched_off()) {
        overlay_layer_set_active(false);
        std::printf("self_heal_recompile=DISABLED (%s - pure Stage-1 interpreter bridge this session)\n",
                    "VANTLE_SELFHEAL_RECOMPILE=0");
        return;
    }
    const char* configured = std::getenv("VANTLE_HEAL_CACHE");
    // A non-empty VANTLE_HEAL_CACHE wins over base_dir, and recomp_cache is used when both are
    // empty.
    std::string base = configured != nullptr && configured[0] != '\0' ? configured : base_dir;
    if (base.empty()) base = "recomp_cache";
    // Absolute, so that a later change of working directory cannot point the cache elsewhere.
    base = absolute_cache_path(base);
    const std::string rom_dir = join(base, rom_key);
    make_private_dirs(base);
    std::string why;
    const bool base_private = cache_dir_private({base, base}, &why);
    if (!base_private) std::fprintf(stderr, "self_heal: refusing the overlay cache: %s\n", why.c_str());
    // An empty scratch path keeps compiler_cache_tag from writing its log into a refused
    // directory.
    const std::string scratch = base_private ? base : std::string();

    OverlaySettings& settings = overlay_settings();
    settings.backend = choose_backend();
    settings.cache = {base, cache_dir_for(rom_dir, settings.backend, scratch)};
    if (base_private) make_private_dirs(settings.cache.dir);
    settings.bios = bios_copy(bios);
    settings.callbacks = make_overlay_callbacks();
    overlay_layer_set_active(true);

    std::set<u64> seen;
    u32 warm = 0;
    // gcc comes first whichever backend is active, so a function cached by both is installed from
    // the gcc object.
    for (const HealBackend backend : {HealBackend::gcc, HealBackend::tcc}) {
        const OverlayCacheDir cache =
            backend == settings.backend ? settings.cache : OverlayCacheDir{base, cache_dir_for(rom_dir, backend, scratch)};
        warm += warm_load_cache_dir(cache, backend, &seen);
    }
    // Started last, since the settings are read-only once the worker runs.
    overlay_start_worker();
    std::printf("self_heal_recompile=ENABLED backend=%s cache=\"%s\" warm_loaded=%d\n",
                heal_backend_name(settings.backend), settings.cache.dir.c_str(), static_cast<int>(warm));
    std::fflush(stdout);
}

}  // namespace vantle
