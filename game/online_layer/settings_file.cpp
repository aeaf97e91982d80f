/*
 * Loads and saves the player's name and room server as key=value text. Reading changes the
 * caller's strings only for keys that carry a value, so defaults set beforehand survive. Writing
 * fills a sibling file first and renames it over the real one as the last step, so a failure
 * before that leaves the earlier settings untouched.
 */
#include "online_layer/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace qel::online {

void read_settings(const std::filesystem::path& path, std::string& name, std::string& server) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain more of them. The heading that
        // write_settings puts on top has none and is skipped here.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        if (value.empty()) continue;
        if (key == "name") name = value.substr(0, 15);
        if (key == "server") server = value;
    }
}

bool write_settings(const std::filesystem::path& path, const std::string& name, const std::string& server) {
    const std::string text = "# QEL Ridozav online: your name in rooms and chat, and the room server.\nname=" + name +
                             "\nserver=" + server + "\n";
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "online: cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose flushes what is still buffered, so a full disk may show up only here; its result
    // counts as much as that of fwrite.
    const bool closed = std::fclose(out) == 0;
    std::error_code error;
    if (!written || !closed) {
        std::fprintf(stderr, "online: cannot write %s\n", temporary.c_str());
        std::filesystem::remove(temporary, error);
        return false;
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::fprintf(stderr, "online: cannot replace %s: %s\n", path.c_str(), error.message().c_str());
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

}  // namespace qel::online
