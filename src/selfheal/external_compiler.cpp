// Finding the overlay compiler and its include directories, and its argument vector.
#include "selfheal/external_compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "selfheal/executable_path.h"

namespace vantle {

namespace {

// Works out which program compiles overlay source into a shared object, which include directories
// it gets and the argument vector that starts it. A path set in the environment wins; the tcc
// backend then looks beside the executable, and both backends end with a search of PATH. Nothing
// is run or remembered here: every lookup reads the environment and file system afresh, and an
// empty string means nothing was found. The chosen path and include flags are the inputs of
// overlay_compile_argv.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owned by the current user and writable by no one else.
bool private_to_user(const std::string& path, bool directory) {
    struct stat info {};
    // stat follows symbolic links, so owner and mode are those of the target.
    if (::stat(path.c_str(), &info) != 0) return false;
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// All or nothing: one absent header, or one listed directory with mode 0775 (group-writable),
// rejects the whole root.
bool trusted_source_root(const std::string& root) {
    if (root.empty() || root[0] != '/') return false;
    return private_to_user(root, true) && private_to_user(root + "/src", true) &&
           private_to_user(root + "/src/runtime", true) && private_to_user(root + "/src/armv4t", true) &&
           private_to_user(root + "/src/common", true) &&
           private_to_user(root + "/src/runtime/overlay_runtime_arm.h", false) &&
           private_to_user(root + "/src/runtime/generated_code.h", false) &&
           private_to_user(root + "/src/runtime/native_region.h", false) &&
           private_to_user(root + "/src/runtime/native_region_records.h", false) &&
           private_to_user(root + "/src/common/wait_table.h", false) &&
           private_to_user(root + "/src/common/abi_records.h", false);
}

}  // namespace

std::string toolchain_tcc_path() {
    const std::string directory = exe_dir();
    if (directory.empty()) return {};
    const std::string path = directory + "/overlay_toolchain/tcc/tcc";
    struct stat info {};
    // The name's presence decides; execute permission is not tested here. lstat does not follow a
    // link at the last component.
    return ::lstat(path.c_str(), &info) == 0 ? path : std::string();
}

bool overlay_toolchain_tcc_available() { return !toolchain_tcc_path().empty(); }

std::string find_on_path(const std::string& name) {
    const char* path = env_text("PATH");
    // Only bare names are searched for; one with a slash is already a path.
    if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return {};
    const std::string entries = path;
    std::size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) the passes cover 0 to 8 and 9 to 13; start then becomes
    // 14 and the loop ends.
    while (start <= entries.size()) {
        std::size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        // Empty and relative entries are skipped, so a result never depends on the current
        // directory.
        if (!entry.empty() && entry[0] == '/') {
            const std::string candidate = entry + (entry.back() == '/' ? "" : "/") + name;
            if (executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string cxx_driver_on_path() {
    // Order is preference: the first name found in any PATH entry wins.
    for (const char* name : {"g++", "gcc", "cc", "clang"}) {
        std::string found = find_on_path(name);
        if (!found.empty()) return found;
    }
    return {};
}

std::string overlay_compiler_path(HealBackend backend) {
    if (backend == HealBackend::tcc) {
        // Returned as configured, with no check that the file exists and no fallback.
        if (const char* configured = env_text("VANTLE_HEAL_TCC")) return configured;
        std::string own = toolchain_tcc_path();
        return !own.empty() ? own : find_on_path("tcc");
    }
    if (const char* configured = env_text("VANTLE_HEAL_CXX")) return configured;
    return cxx_driver_on_path();
}

std::vector<std::string> overlay_include_flags_for(const std::string& executable_directory,
                                                   const std::string& source_root) {
    std::vector<std::string> toolchain;
    if (!executable_directory.empty()) toolchain.push_back("-I" + executable_directory + "/overlay_toolchain/include");
    const char* backend = std::getenv("VANTLE_HEAL_BACKEND");
    // With this backend setting the source tree is not even examined, provided the executable's
    // directory is known.
    if (backend != nullptr && std::strcmp(backend, "auto-no-gcc") == 0 && !toolchain.empty()) return toolchain;
    // An accepted source tree replaces the toolchain directory instead of adding to it, so headers
    // from the two never mix.
    if (trusted_source_root(source_root))
        return {"-I" + source_root + "/src/runtime", "-I" + source_root + "/src/armv4t",
                "-I" + source_root + "/src/common", "-I" + source_root + "/src"};
    return toolchain;
}

std::vector<std::string> overlay_include_flags() { return overlay_include_flags_for(exe_dir(), VANTLE_SOURCE_ROOT); }

std::vector<std::string> overlay_compile_argv(HealBackend backend, const std::string& compiler,
                                              const std::vector<std::string>& include_flags,
                                              const std::string& output_path, const std::string& source_path) {
    // Each element is one whole argument, so paths with spaces need no quoting.
    std::vector<std::string> argv{compiler};
    if (backend == HealBackend::tcc) {
        argv.push_back("-shared");
        argv.insert(argv.end(), include_flags.begin(), include_flags.end());
        argv.insert(argv.end(), {"-o", output_path, source_path});
        return argv;
    }
    // Only the three exports leave the shared object: everything else stays hidden.
    argv.insert(argv.end(),
                {"-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-shared", "-fPIC", "-fvisibility=hidden"});
    argv.insert(argv.end(), include_flags.begin(), include_flags.end());
    // "-x c++" affects only the inputs after it, so it must precede the source path; it also makes
    // a C driver such as gcc treat the file as C++ whatever its suffix.
    argv.insert(argv.end(), {"-o", output_path, "-x", "c++", source_path});
    return argv;
}

}  // namespace vantle
