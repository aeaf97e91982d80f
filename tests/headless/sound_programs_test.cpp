// Sound checked from outside: the project's sound programs run through the headless runner
// with --dump-wav, and the WAV files it writes are read back here (and by sox when it is
// installed): a square wave's zero crossings give its frequency, a ramp through FIFO A comes
// out sample for sample, and the file names, rates and lengths follow the runs of one rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"
#include "wav_dump.h"

namespace {

namespace fs = std::filesystem;

struct Wav {
    bool ok = false;
    u32 rate = 0;
    std::vector<s16> left;
    std::vector<s16> right;
};

u32 le32(const std::vector<u8>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (u32{b[at + 3]} << 24);
}
u16 le16(const std::vector<u8>& b, std::size_t at) { return static_cast<u16>(b[at] | (b[at + 1] << 8)); }

// Reads the canonical 44-byte-header stereo 16-bit PCM file the runner writes.
Wav read_wav(const fs::path& path) {
    Wav w;
    const std::vector<u8> b = testfiles::read_file(path);
    auto text = [&b](std::size_t at, std::size_t n) { return std::string(b.begin() + at, b.begin() + at + n); };
    if (b.size() < 44 || text(0, 4) != "RIFF" || text(8, 8) != "WAVEfmt " || text(36, 4) != "data") {
        return w;
    }
    if (le16(b, 20) != 1 || le16(b, 22) != 2 || le16(b, 34) != 16 || le32(b, 4) != b.size() - 8) return w;
    const u32 data = le32(b, 40);
    if (data != b.size() - 44 || data % 4 != 0) return w;
    w.rate = le32(b, 24);
    for (std::size_t at = 44; at < b.size(); at += 4) {
        w.left.push_back(static_cast<s16>(le16(b, at)));
        w.right.push_back(static_cast<s16>(le16(b, at + 2)));
    }
    w.ok = true;
    return w;
}

// Frequency of a square wave from its sign changes (zero samples are skipped).
double crossing_frequency(const std::vector<s16>& samples, u32 rate) {
    long first = -1, last = -1, crossings = 0;
    int sign = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int s = samples[i] > 0 ? 1 : samples[i] < 0 ? -1 : 0;
        if (s == 0) continue;
        if (sign != 0 && s != sign) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++crossings;
        }
        sign = s;
    }
    if (crossings < 2) return 0;
    const double seconds = static_cast<double>(last - first) / rate;
    return static_cast<double>(crossings - 1) / 2.0 / seconds;
}

// One run of a program with its WAV dump, shared by the tests of this file.
struct SoundRun {
    ~SoundRun() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    headless::Result result;
    fs::path dir;
    u64 frames = 0;
    u64 cycles = 0;
};

const SoundRun& run_with_wav(const std::string& program, u64 frames, const std::string& file_name) {
    static std::map<std::string, std::unique_ptr<SoundRun>> runs;
    auto& slot = runs[program];
    if (slot) return *slot;
    slot = std::make_unique<SoundRun>();
    slot->dir = fs::temp_directory_path() / ("vantle_sound_" + program + "_" + std::to_string(::getpid()));
    fs::create_directories(slot->dir);
    slot->result = headless::run("--rom '" + testfiles::program_image(program).string() + "' --frames " +
                                 std::to_string(frames) + " --dump-wav '" + (slot->dir / file_name).string() + "'");
    unsigned long long f = 0, c = 0;
    // The status line, after the runner's "wav=..." lines.
    const auto at = slot->result.out.find("\nframes=");
    if (at != std::string::npos) std::sscanf(slot->result.out.c_str() + at + 1, "frames=%llu cycles=%llu", &f, &c);
    slot->frames = f;
    slot->cycles = c;
    return *slot;
}

constexpr double kSquareHz = 16'777'216.0 / 32'000.0;  // frequency register 1798
constexpr u64 kSquareFrames = 60;                      // 30 at each rate
constexpr u64 kRampFrames = 20;

const SoundRun& square_run() { return run_with_wav("sound_square", kSquareFrames, "square.wav"); }
const SoundRun& ramp_run() { return run_with_wav("sound_ramp", kRampFrames, "ramp.wav"); }

TEST(SoundPrograms, SquareWaveCrossesZeroAtItsFrequencyAtBothRates) {
    const SoundRun& run = square_run();
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    const struct {
        const char* file;
        u32 rate;
    } parts[] = {{"square.wav", 32'768}, {"square.2.wav", 65'536}};
    for (const auto& part : parts) {
        SCOPED_TRACE(part.file);
        const Wav wav = read_wav(run.dir / part.file);
        ASSERT_TRUE(wav.ok);
        EXPECT_EQ(wav.rate, part.rate);
        EXPECT_GT(wav.left.size(), part.rate / 3) << "about half a second at this rate";
        EXPECT_NEAR(crossing_frequency(wav.left, wav.rate), kSquareHz, kSquareHz * 0.01);
        EXPECT_NEAR(crossing_frequency(wav.right, wav.rate), kSquareHz, kSquareHz * 0.01);
        // Channel 1 at volume 15, master volume 7, PSG 100 %: 15 x 600 either way.
        for (std::size_t i = wav.left.size() / 2; i < wav.left.size(); ++i) {
            ASSERT_TRUE(wav.left[i] == 9000 || wav.left[i] == -9000) << "frame " << i << ": " << wav.left[i];
        }
    }
    EXPECT_FALSE(fs::exists(run.dir / "square.3.wav"));
}

TEST(SoundPrograms, RampThroughFifoAComesOutScaledOnBothSides) {
    const SoundRun& run = ramp_run();
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    const Wav wav = read_wav(run.dir / "ramp.wav");
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.rate, 32'768u);
    // FIFO A at 100 %: sample x 4 x 48 on each side. While the program fills its buffer and
    // before the first refill the FIFO plays silence; the ramp then starts at byte 0 and
    // counts up one byte per frame.
    constexpr s32 kScale = 4 * 48;
    std::size_t start = 0;
    while (start < wav.left.size() && wav.left[start] != kScale) ++start;
    ASSERT_LT(start, wav.left.size() / 2);
    ASSERT_GT(start, 0u);
    for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(wav.left[i], 0) << "frame " << i;
    for (std::size_t i = start - 1; i < wav.left.size(); ++i) {
        const s8 byte = static_cast<s8>(static_cast<u8>(i - (start - 1)));
        ASSERT_EQ(wav.left[i], byte * kScale) << "frame " << i;
        ASSERT_EQ(wav.right[i], byte * kScale) << "frame " << i;
    }
    EXPECT_GT(wav.left.size() - start, 256u * 20) << "many turns of the ramp";
}

// What `sox --i -OPTION FILE` prints, without the line end; empty when sox is not there.
std::string sox_info(const std::string& option, const fs::path& file) {
    return headless::command_output("sox --i -" + option + " '" + file.string() + "' 2>/dev/null");
}

bool have_sox() { return std::system("sox --version >/dev/null 2>&1") == 0; }

TEST(SoundPrograms, SoxReadsTheRateAndLength) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
    // One rate all through: the unit completes a two-frame event at its first tick and then
    // one every 1,024 cycles, up to the clock the runner stops at.
    const SoundRun& ramp = ramp_run();
    ASSERT_EQ(ramp.result.exit_code, 0);
    EXPECT_EQ(sox_info("r", ramp.dir / "ramp.wav"), "32768");
    EXPECT_EQ(sox_info("s", ramp.dir / "ramp.wav"), std::to_string(2 * (1 + ramp.cycles / 1024)));

    // Two rates: together the two files last as long as the run, to one sample event.
    const SoundRun& square = square_run();
    ASSERT_EQ(square.result.exit_code, 0);
    EXPECT_EQ(sox_info("r", square.dir / "square.wav"), "32768");
    EXPECT_EQ(sox_info("r", square.dir / "square.2.wav"), "65536");
    const double first = std::stod(sox_info("s", square.dir / "square.wav"));
    const double second = std::stod(sox_info("s", square.dir / "square.2.wav"));
    const double seconds = first / 32'768 + second / 65'536;
    EXPECT_NEAR(seconds, static_cast<double>(square.cycles) / 16'777'216, 1024.0 / 16'777'216);
    EXPECT_NE(square.result.out.find("wav=" + (square.dir / "square.2.wav").string() + " rate=65536 frames=" +
                                     std::to_string(static_cast<u64>(second))),
              std::string::npos);
}

// ---- the dump itself, on frames pushed into a sound unit ----

TEST(WavDump, LaterRatesGoToNumberedFilesBeforeTheExtension) {
    const struct {
        const char* path;
        u32 index;
        const char* expect;
    } names[] = {
        {"out.wav", 1, "out.wav"},         {"out.wav", 2, "out.2.wav"},       {"dir/out.wav", 3, "dir/out.3.wav"},
        {"out", 2, "out.2"},               {"dir.d/out", 2, "dir.d/out.2"},   {"a.b.wav", 2, "a.b.2.wav"},
        {".hidden", 2, ".hidden.2"},       {"dir/.hidden", 2, "dir/.hidden.2"},
    };
    for (const auto& n : names) EXPECT_EQ(vantle::headless::wav_file_name(n.path, n.index), n.expect) << n.path;
}

TEST(WavDump, EachRunOfOneRateIsOneFileAndRestoredFramesAreLeftOut) {
    const fs::path dir = fs::temp_directory_path() / ("vantle_wav_dump_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto audio = std::make_unique<gba::GbaAudio>();
    vantle::headless::WavDump dump((dir / "s.wav").string());
    std::string error;
    const u8 tags[] = {0, 1, 1, 0, 2, 2, 2, 1};
    for (u32 i = 0; i < sizeof tags; ++i) {
        audio->push_frame_for_test({static_cast<s16>(i), static_cast<s16>(-static_cast<s32>(i))}, tags[i]);
        if (i == 2) {
            ASSERT_TRUE(dump.drain(*audio, &error)) << error;
        }
    }
    ASSERT_TRUE(dump.drain(*audio, &error)) << error;
    ASSERT_TRUE(dump.finish(*audio, &error)) << error;
    ASSERT_EQ(dump.files().size(), 3u);
    const struct {
        const char* name;
        u32 rate;
        std::vector<s16> left;
    } expect[] = {{"s.wav", 32'768, {1, 2}}, {"s.2.wav", 65'536, {4, 5, 6}}, {"s.3.wav", 32'768, {7}}};
    for (const auto& e : expect) {
        SCOPED_TRACE(e.name);
        const Wav wav = read_wav(dir / e.name);
        ASSERT_TRUE(wav.ok);
        EXPECT_EQ(wav.rate, e.rate);
        EXPECT_EQ(wav.left, e.left);
        for (std::size_t i = 0; i < wav.left.size(); ++i) EXPECT_EQ(wav.right[i], -wav.left[i]);
    }
    fs::remove_all(dir);
}

TEST(WavDump, NoSoundStillWritesAnEmptyFile) {
    const fs::path dir = fs::temp_directory_path() / ("vantle_wav_empty_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto audio = std::make_unique<gba::GbaAudio>();
    audio->update_soundbias(0x8200);
    vantle::headless::WavDump dump((dir / "none.wav").string());
    std::string error;
    ASSERT_TRUE(dump.finish(*audio, &error)) << error;
    const Wav wav = read_wav(dir / "none.wav");
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.rate, 131'072u);
    EXPECT_TRUE(wav.left.empty());
    fs::remove_all(dir);
}

}  // namespace
