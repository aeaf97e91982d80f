/*
 * Turns one request into a loaded function, going through the disk cache even for a fresh build.
 * The guest code is first emitted as C text, because both the cache name and the check of a cached
 * object depend on that step. A verified object is loaded at once; otherwise the text is compiled
 * under per-process names, hashed, renamed into place and then verified like any cached object.
 * The object is published before its sums, so other processes can briefly see one without the
 * other, and the job that loses the rename polls until they agree.
 */
#include "selfheal/overlay_compile_job.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/file_ops.h"
#include "gba/digest.h"
#include "selfheal/overlay_loader.h"
#include "selfheal/overlay_source.h"

namespace vantle {

namespace {

// How long a job that lost the publish waits for the winner's sums.
constexpr int kWinnerWaitSteps = 100;
// With 100 steps of 50 ms, the wait is about five seconds plus the time the checks take.
constexpr auto kWinnerWaitStep = std::chrono::milliseconds(50);

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// The files of one cache name.
struct CachePaths {
    std::string object;  // name.so
    std::string sums;    // name.sum
    std::string source;  // name.c
    std::string log;     // name.log
    // Per process, so that two processes building the same name never share a file.
    std::string temp_source;
    std::string temp_log;
    std::string temp_object;
};

// The braces fill the struct by position, so this order must stay that of the fields. For process
// 41 the temporary object of "d/N" is "d/N.41.so.tmp", in the same directory as its final name, as
// a rename needs both on one filesystem.
CachePaths cache_paths(const std::string& dir, const std::string& name) {
    const std::string stem = dir + "/" + name;
    const std::string pid = std::to_string(::getpid());
    return {stem + ".so",           stem + ".sum",           stem + ".c",           stem + ".log",
            stem + "." + pid + ".c", stem + "." + pid + ".log", stem + "." + pid + ".so.tmp"};
}

// Absent and mismatch can lead to a compile when one is allowed; refused ends the job, and nothing
// is built over that file.
enum class Verified { ok, absent, refused, mismatch };

// Opens the cached object for loading: private, and equal to what its sums say for this
// source. *fd is the descriptor to load through.
Verified open_verified(const CachePaths& paths, const std::string& source_sha1, int* fd, std::string* why) {
    std::string fault;
    const int opened = open_private_file(paths.object, &fault);
    if (opened == -2) return Verified::absent;
    if (opened < 0) {
        *why = "refusing " + fault;
        return Verified::refused;
    }
    OverlaySums sums;
    // The hash is taken through the open descriptor that the load later uses, so a rename over the
    // path in between cannot swap in another file. The object is hashed only once the sums are
    // read and name this source.
    if (!read_overlay_sums(paths.sums, &sums) || sums.source != source_sha1 || sums.object != sha1_of_fd(opened)) {
        ::close(opened);
        *why = "refusing " + paths.object + ": it does not match " + paths.sums;
        return Verified::mismatch;
    }
    *fd = opened;
    return Verified::ok;
}

// Writes the result only after the entry has been resolved, which keeps it untouched on failure.
bool load_verified(int fd, const CachePaths& paths, const OverlayWorkItem& item, u32 crc, u32 end,
                   const GbaOverlayCallbacks* callbacks, OverlayCompiled* result, std::string* error) {
    void* module = nullptr;
    OverlayEntryFn entry = nullptr;
    std::string why;
    if (!load_and_resolve(paths.object, fd, item.pc, callbacks, &module, &entry, error != nullptr ? &why : nullptr))
        return fail(error, why);
    *result = {item.pc, item.thumb, crc, end, module, entry};
    return true;
}

// The source as the compiler reads it, written fresh for this process.
bool write_temp_source(const CachePaths& paths, const std::string& text, std::string* error) {
    ::unlink(paths.temp_source.c_str());
    int code = 0;
    if (debug::write_new_file_synced(paths.temp_source, text.data(), text.size(), &code) != debug::SyncedWrite::done) {
        ::unlink(paths.temp_source.c_str());
        return fail(error, "cannot write " + paths.source);
    }
    return true;
}

// Compiles into the temporary object; the source and log then take their lasting names.
bool compile(const CachePaths& paths, HealBackend backend, std::string* error) {
    std::string run_error;
    const std::string compiler = overlay_compiler_path(backend);
    int code = -1;
    if (!compiler.empty()) {
        const std::vector<std::string> argv =
            overlay_compile_argv(backend, compiler, overlay_include_flags(), paths.temp_object, paths.temp_source);
        code = run_process(argv, paths.temp_log, &run_error);
    } else {
        debug::write_file_synced(paths.temp_log, "", 0, &code);
        // The write above may have set the code to 0; without this reset a missing compiler would
        // pass as a successful build.
        code = -1;
    }
    ::rename(paths.temp_source.c_str(), paths.source.c_str());
    ::rename(paths.temp_log.c_str(), paths.log.c_str());
    // The source and log were renamed before this test, so they remain for reading after a failed
    // compile; only the object is dropped.
    if (code != 0) {
        ::unlink(paths.temp_object.c_str());
        return fail(error, std::string(heal_backend_name(backend)) + " exit " + std::to_string(code) + " compiling " +
                               paths.source + " \u2014 see " + paths.log);
    }
    ::chmod(paths.temp_object.c_str(), 0700);
    return true;
}

// Gives the temporary object its name unless another writer did first. `replace_stale`: the
// name holds an object that failed its check, which the new one replaces.
enum class Published { mine, theirs, failed };
// With replace_stale set the answer is never theirs, since an existing name is then overwritten.
Published publish(const CachePaths& paths, const OverlaySums& sums, bool replace_stale, std::string* error) {
    if (::renameat2(AT_FDCWD, paths.temp_object.c_str(), AT_FDCWD, paths.object.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once, because building the message could change errno.
        const int code = errno;
        if (code != EEXIST) {
            fail(error, "rename " + paths.temp_object + " -> " + paths.object + " failed: " + debug::os_error_text(code));
            return Published::failed;
        }
        if (!replace_stale) {
            ::unlink(paths.temp_object.c_str());
            return Published::theirs;
        }
        if (::rename(paths.temp_object.c_str(), paths.object.c_str()) != 0) {
            fail(error, "rename " + paths.temp_object + " -> " + paths.object + " failed: " +
                            debug::os_error_text(errno));
            return Published::failed;
        }
    }
    // Written last: if the process ends before this, the object does not match its sums, and a
    // later job that may compile replaces it.
    if (!write_overlay_sums(paths.sums, sums)) {
        fail(error, "cannot write " + paths.sums);
        return Published::failed;
    }
    return Published::mine;
}

}  // namespace

std::string overlay_cache_name(u32 pc, u32 crc, bool thumb) {
    // The text takes 8 + 1 + 8 + 1 + 1 = 19 characters and a terminator, as in
    // "08000100_1A2B3C4D_t".
    char name[24];
    std::snprintf(name, sizeof name, "%08X_%08X_%c", pc, crc, thumb ? 't' : 'a');
    return name;
}

bool overlay_compile_one(const OverlayWorkItem& item, const OverlayCacheDir& cache,
                         const GbaOverlayCallbacks* callbacks, bool allow_compile, HealBackend backend,
                         OverlayCompiled* result, std::string* error) {
    const bool own = !item.own_copy.empty();
    const u8* image = own ? item.own_copy.data() : item.image;
    const u64 size = own ? item.own_copy.size() : item.image_size;
    if (image == nullptr || size == 0) return fail(error, "no code image for the overlay function");
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. With base
    // 0x08000000 and size 0x1000, 0x08000FFE passes and 0x08001000 does not.
    if (item.pc < item.image_base || item.pc - item.image_base >= size)
        return fail(error, "overlay PC is outside the supplied code image");

    u32 end = 0;
    std::string text;
    try {
        text = emit_overlay_c(item.pc, item.thumb, image, size, item.image_base, &end);
    } catch (const std::exception& thrown) {
        return fail(error, std::string("emitter refused: ") + thrown.what());
    }
    if (text.empty() || end <= item.pc) return fail(error, "function finder found no entry at the miss PC");
    // The end is exclusive and may equal the image's end. This and the test above keep the CRC
    // below inside the image, with a length above zero.
    if (end - item.image_base > size) return fail(error, "overlay function extends past the supplied code image");

    const u32 crc = gba::crc32(image + (item.pc - item.image_base), end - item.pc);
    const CachePaths paths = cache_paths(cache.dir, overlay_cache_name(item.pc, crc, item.thumb));
    // The name covers only the guest bytes; this hash also catches a cached object built from
    // different emitted text for the same bytes.
    const std::string source_sha1 = gba::sha1(text.data(), text.size()).hex();
    std::string why;

    struct stat dir_info {};
    // A missing directory is no error yet: a load-only job then reports a plain miss and creates
    // nothing.
    const bool dir_exists = ::lstat(cache.dir.c_str(), &dir_info) == 0;
    if (dir_exists && !cache_dir_private(cache, &why)) return fail(error, "refusing the overlay cache: " + why);

    int fd = -1;
    bool stale = false;
    if (dir_exists) {
        switch (open_verified(paths, source_sha1, &fd, &why)) {
            case Verified::ok: return load_verified(fd, paths, item, crc, end, callbacks, result, error);
            case Verified::refused: return fail(error, why);
            case Verified::mismatch:
                if (!allow_compile) return fail(error, why);
                stale = true;
                break;
            case Verified::absent: break;
        }
    }
    if (!allow_compile) return fail(error, "no cached DLL (load-only)");

    make_private_dirs(cache.dir);
    // Checked again because the directory may have just been made, and before the first file is
    // written into it.
    if (!cache_dir_private(cache, &why)) return fail(error, "refusing the overlay cache: " + why);
    if (!write_temp_source(paths, text, error) || !compile(paths, backend, error)) return false;

    std::string sha_fault;
    const int built = open_private_file(paths.temp_object, &sha_fault);
    if (built < 0) {
        ::unlink(paths.temp_object.c_str());
        return fail(error, "cannot read the compiled " + paths.temp_object);
    }
    // Hashed under the temporary name, which other processes do not use, so the sums describe this
    // build.
    const OverlaySums sums{sha1_of_fd(built), source_sha1};
    ::close(built);

    switch (publish(paths, sums, stale, error)) {
        case Published::failed: return false;
        case Published::mine: break;
        case Published::theirs:
            // Another process published the name between our check and our rename; its sums
            // follow its rename.
            for (int step = 0; step < kWinnerWaitSteps; ++step) {
                const Verified state = open_verified(paths, source_sha1, &fd, &why);
                if (state == Verified::ok) return load_verified(fd, paths, item, crc, end, callbacks, result, error);
                // Absent and mismatch are expected while the winner is still writing, so only a
                // refusal ends the wait early.
                if (state == Verified::refused) return fail(error, why);
                std::this_thread::sleep_for(kWinnerWaitStep);
            }
            return fail(error, why);
    }
    // Another process may have replaced the object since the rename, so it is opened and checked
    // anew.
    if (open_verified(paths, source_sha1, &fd, &why) != Verified::ok) return fail(error, why);
    return load_verified(fd, paths, item, crc, end, callbacks, result, error);
}

}  // namespace vantle
