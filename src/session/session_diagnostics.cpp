/*
 * Writes a JSON snapshot of a session into a diagnostics folder when an environment switch asks
 * for it, and limits how many such files stay there. write_session_diagnostics decides whether to
 * write and reads the clock. write_session_diagnostics_file then names the file, takes its text
 * from session_diagnostics_text, writes it under a temporary name, renames it and prunes the
 * folder. Time and frame are passed down as parameters, so the name and the text carry the same
 * values.
 */
#include "session/session_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/env.h"
#include "common/file_ops.h"
#include "host/touch_hub.h"

namespace vantle::session {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptFiles = 8;
constexpr std::size_t kTextReserve = 1u << 20;

// The writer is a C-style callback and may call this repeatedly; the pieces are joined in the
// order they arrive.
void append_to(void* sink, const char* text, size_t length) {
    if (text != nullptr && length != 0) static_cast<std::string*>(sink)->append(text, length);
}

bool is_session_file(const fs::path& path) {
    return path.filename().string().rfind("session-", 0) == 0 && path.extension() == ".json";
}

// The names begin with the Unix time, so the first in path order are the oldest.
void prune(const fs::path& directory) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        if (is_session_file(it->path())) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    // With ten files, i = 0 and 1 satisfy i + 8 < 10 and the two oldest go. Adding rather than
    // subtracting keeps the unsigned arithmetic from wrapping when there are fewer than eight.
    for (std::size_t i = 0; i + kKeptFiles < files.size(); ++i) fs::remove(files[i], ec);
}

}  // namespace

std::string session_diagnostics_text(const RunOptions& options, const char* reason, u64 frame, long long unix_time,
                                     const std::string& touch_json) {
    std::string text;
    text.reserve(kTextReserve);
    char head[160];
    std::snprintf(head, sizeof head, "{\"reason\":\"%s\",\"unix_time\":%lld,\"frame\":%llu,\"touch\":", reason,
                  unix_time, static_cast<unsigned long long>(frame));
    text += head;
    text += touch_json;
    text += ",\"game\":";
    std::string game;
    if (options.diagnostics_writer != nullptr) options.diagnostics_writer(&append_to, &game);
    // The writer's text is inserted as it is, so it has to be one valid JSON value; no writer or
    // no output gives null.
    text += game.empty() ? std::string("null") : game;
    text += "}\n";
    return text;
}

void write_session_diagnostics_file(const fs::path& directory, const RunOptions& options, const char* reason,
                                    u64 frame, long long unix_time) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    char name[96];
    std::snprintf(name, sizeof name, "session-%lld-%llu-%s.json", unix_time, static_cast<unsigned long long>(frame),
                  reason);
    const fs::path final_path = directory / name;
    // The extension is then .tmp, so prune does not count the file, and a partial write never
    // appears under the final name.
    const fs::path temp_path = final_path.string() + ".tmp";
    const std::string text =
        session_diagnostics_text(options, reason, frame, unix_time, TouchHub::instance().diagnostics_json());
    int code = 0;
    if (debug::write_file_synced(temp_path.string(), text.data(), text.size(), &code) != debug::SyncedWrite::done) {
        debug::file_ops().remove(temp_path.string());
        std::fprintf(stderr, "[vantle:runtime] session diagnostics write FAILED: %s\n", temp_path.string().c_str());
        return;
    }
    fs::rename(temp_path, final_path, ec);
    prune(directory);
    std::fprintf(stderr, "[vantle:runtime] session diagnostics (%s): %s (%zu bytes)\n", reason,
                 final_path.string().c_str(), text.size());
    std::fflush(stderr);
}

void write_session_diagnostics(const RunOptions& options, const char* reason, u64 frame) {
    // Without touch input or a game writer there is nothing to record, whatever the switch says.
    if (options.input == nullptr && options.diagnostics_writer == nullptr) return;
    if (!env_switch_on("VANTLE_SESSION_DIAGNOSTICS")) return;
    write_session_diagnostics_file("diagnostics", options, reason, frame, static_cast<long long>(std::time(nullptr)));
}

}  // namespace vantle::session
