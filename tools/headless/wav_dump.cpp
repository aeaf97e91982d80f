/*
 * Empties the console's sound ring block by block into 16-bit stereo WAV files, starting a new
 * file when the sample rate changes because a header holds a single rate. A file opens with a
 * header for zero frames, and closing it through a rate change or finish writes the real length
 * over that. While out_ is open, it belongs to the last entry of files_. The destructor closes the
 * handle without updating the header, so finish has to follow the last drain.
 */
#include "wav_dump.h"

#include <utility>

namespace vantle::headless {

namespace {

constexpr u32 kHeaderBytes = 44;
constexpr u32 kFrameBytes = 4;  // two 16-bit channels
// The RIFF sizes are 32-bit: a file's data must stay below 4 GiB.
constexpr u64 kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

void make_header(u8* h, u32 rate, u64 frames) {
    // The cast loses nothing because append keeps the data within kMaxDataBytes.
    const u32 data = static_cast<u32>(frames * kFrameBytes);
    const u8 tags[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    for (u32 i = 0; i < sizeof tags; ++i) h[i] = tags[i];
    // The RIFF size leaves out its own tag and size field, 8 bytes in all: 100 frames make 400
    // data bytes and a RIFF size of 436.
    put32(h + 4, kHeaderBytes - 8 + data);
    put32(h + 16, 16);               // fmt chunk size
    put16(h + 20, 1);                // PCM
    put16(h + 22, 2);                // stereo
    put32(h + 24, rate);
    put32(h + 28, rate * kFrameBytes);
    put16(h + 32, kFrameBytes);
    put16(h + 34, 16);               // bits per sample
    h[36] = 'd';
    h[37] = 'a';
    h[38] = 't';
    h[39] = 'a';
    put32(h + 40, data);
}

}  // namespace

std::string wav_file_name(const std::string& path, u32 index) {
    if (index <= 1) return path;
    // The extension is the last dot of the file name, not of a folder, and not a leading dot.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    // With index 2, out/take.wav becomes out/take.2.wav. In a.b/take the dot lies before the name,
    // so the number goes at the end: a.b/take.2.
    const bool has_extension = dot != std::string::npos && dot > name_start;
    const std::string suffix = "." + std::to_string(index);
    if (!has_extension) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

WavDump::WavDump(std::string path) : path_(std::move(path)), block_(gba::GbaAudio::kRingFrames) {}

WavDump::~WavDump() {
    if (out_ != nullptr) std::fclose(out_);
}

bool WavDump::open_next(u32 rate, std::string* error) {
    // The previous file must get its final header first, since close_current takes the rate and
    // length from files_.back().
    if (!close_current(error)) return false;
    File file{wav_file_name(path_, static_cast<u32>(files_.size() + 1)), rate, 0};
    out_ = std::fopen(file.name.c_str(), "wb");
    if (out_ == nullptr) {
        *error = "cannot create " + file.name;
        return false;
    }
    files_.push_back(std::move(file));
    u8 header[kHeaderBytes];
    make_header(header, rate, 0);
    if (std::fwrite(header, 1, kHeaderBytes, out_) != kHeaderBytes) {
        *error = "failed to write " + files_.back().name;
        return false;
    }
    return true;
}

bool WavDump::close_current(std::string* error) {
    if (out_ == nullptr) return true;
    const File& file = files_.back();
    u8 header[kHeaderBytes];
    make_header(header, file.rate, file.frames);
    const bool ok = std::fseek(out_, 0, SEEK_SET) == 0 && std::fwrite(header, 1, kHeaderBytes, out_) == kHeaderBytes;
    // Buffered data may fail to reach the disk only here, so the result counts as a write error.
    // The close also runs when the header could not be rewritten, so the handle is released either
    // way.
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!ok || !closed) {
        *error = "failed to write " + file.name;
        return false;
    }
    return true;
}

bool WavDump::append(const gba::GbaAudio::StereoFrame* frames, u32 count, std::string* error) {
    File& file = files_.back();
    // The limit is tested before anything is written, so a block that would cross it is refused
    // whole and the frame count still matches the data.
    if ((file.frames + count) * kFrameBytes > kMaxDataBytes) {
        *error = "sound too long for one WAV file: " + file.name;
        return false;
    }
    bytes_.resize(u64{count} * kFrameBytes);
    for (u32 i = 0; i < count; ++i) {
        // A negative sample keeps its two's-complement bits: -2 becomes 0xFFFE and is stored as FE
        // FF.
        put16(&bytes_[kFrameBytes * i], static_cast<u16>(frames[i].left));
        put16(&bytes_[kFrameBytes * i + 2], static_cast<u16>(frames[i].right));
    }
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), out_) != bytes_.size()) {
        *error = "failed to write " + file.name;
        return false;
    }
    file.frames += count;
    return true;
}

bool WavDump::drain(gba::GbaAudio& audio, std::string* error) {
    // One call may return only part of what is waiting, so the loop goes on until a block comes
    // back empty.
    for (;;) {
        u32 rate = 0;
        const u32 n = audio.drain_stereo_sample_block(block_.data(), static_cast<u32>(block_.size()), rate);
        if (n == 0) return true;
        if (out_ == nullptr || files_.back().rate != rate) {
            if (!open_next(rate, error)) return false;
        }
        if (!append(block_.data(), n, error)) return false;
    }
}

bool WavDump::finish(const gba::GbaAudio& audio, std::string* error) {
    // A run that produced no sound still leaves a valid file with a header and no frames, its rate
    // taken from the current sample period.
    if (files_.empty() && !open_next(static_cast<u32>(gba::GbaAudio::kClockHz) / audio.sample_period, error)) {
        return false;
    }
    return close_current(error);
}

}  // namespace vantle::headless
