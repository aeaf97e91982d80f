// `--dump-wav FILE`: the sound unit's drained stereo blocks as 16-bit PCM WAV files, one file
// per run of one rate: FILE for the first, FILE with ".2", ".3"... before its extension for
// each later one.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"
#include "gba/audio.h"

namespace vantle::headless {

// The name of the index-th file (1 = the first rate) of a dump to `path`.
std::string wav_file_name(const std::string& path, u32 index);

class WavDump {
public:
    explicit WavDump(std::string path);
    ~WavDump();
    WavDump(const WavDump&) = delete;
    WavDump& operator=(const WavDump&) = delete;

    // Takes every block waiting in the sound unit's output ring.
    bool drain(gba::GbaAudio& audio, std::string* error);
    // Completes the open file; with no sound at all, writes an empty FILE at the unit's rate.
    bool finish(const gba::GbaAudio& audio, std::string* error);

    struct File {
        std::string name;
        u32 rate = 0;
        u64 frames = 0;
    };
    const std::vector<File>& files() const { return files_; }

private:
    bool open_next(u32 rate, std::string* error);
    bool close_current(std::string* error);
    bool append(const gba::GbaAudio::StereoFrame* frames, u32 count, std::string* error);

    std::string path_;
    std::FILE* out_ = nullptr;
    std::vector<File> files_;
    std::vector<gba::GbaAudio::StereoFrame> block_;
    std::vector<u8> bytes_;
};

}  // namespace vantle::headless
