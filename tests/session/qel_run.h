// Runs qel as the player would: through a symlink in a fresh directory that is also the
// working directory (so bios.cfg, rom.cfg and saves land there), without a window or sound
// device, fully interpreted and without diagnostics capture.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "common/types.h"
#include "support/test_files.h"

namespace qel {

struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;

    bool out_has(const std::string& text) const { return out.find(text) != std::string::npos; }
    bool err_has(const std::string& text) const { return err.find(text) != std::string::npos; }
    int out_count(const std::string& text) const {
        int n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // The value of `key=` in standard output, or empty.
    std::string field(const std::string& key) const {
        const std::size_t at = out.find(key + "=");
        if (at == std::string::npos) return {};
        const std::size_t start = at + key.size() + 1;
        return out.substr(start, out.find_first_of(" \n", start) - start);
    }
};

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::filesystem::path open_bios() { return testfiles::testroms_dir() / "open-bios" / "bios.bin"; }

class Sandbox {
public:
    // `program`: another session executable run the same way (the link keeps the name qel).
    explicit Sandbox(const std::string& program = VANTLE_QEL_BIN) {
        std::filesystem::create_symlink(program, dir_ / "qel");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    const testfiles::TempDir& dir() const { return dir_; }

    // `environment` holds extra NAME=VALUE words placed before the program. `meanwhile`, when
    // given, is shell text run in the sandbox while qel runs in the background ($QEL_PID is its
    // process); the result is qel's.
    Result run(const std::vector<std::string>& args, const std::string& environment = "",
               const std::string& meanwhile = "") const {
        const std::string out_path = (dir_ / "stdout.txt").string();
        const std::string err_path = (dir_ / "stderr.txt").string();
        std::string command = "cd " + quoted(dir_.path().string()) +
                              " && { env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy VANTLE_FORCE_INTERP=1 "
                              "VANTLE_DIAGNOSTICS=0 " +
                              environment + " timeout 300 ./qel";
        for (const std::string& arg : args) command += " " + quoted(arg);
        command += " >" + quoted(out_path) + " 2>" + quoted(err_path) + " </dev/null";
        if (!meanwhile.empty()) command += " & QEL_PID=$!; " + meanwhile + "; wait $QEL_PID";
        command += "; }";
        Result r;
        const int status = std::system(command.c_str());
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_text(out_path);
        r.err = read_text(err_path);
        return r;
    }

private:
    static std::string read_text(const std::string& path) {
        const std::vector<std::uint8_t> bytes = testfiles::read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

    testfiles::TempDir dir_;
};

// --rom, --rom-sha1 (sha1sum's digest) and --bios for a cartridge.
inline std::vector<std::string> cartridge_args(const std::filesystem::path& rom) {
    return {"--rom", rom.string(), "--rom-sha1", testfiles::sha1sum_of(rom), "--bios", open_bios().string()};
}

inline bool have_imagemagick() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

// The picture's pixels as ImageMagick decodes them to RGB888, row by row; empty when it cannot.
inline std::vector<u8> decoded_rgb(const std::filesystem::path& picture) {
    const std::filesystem::path raw = picture.string() + ".rgb";
    const std::string command = "convert " + quoted(picture.string()) + " -depth 8 " + quoted("rgb:" + raw.string());
    if (std::system(command.c_str()) != 0) return {};
    return testfiles::read_file(raw);
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qel
