// A running console for the save-state tests, its snapshot context, and helpers that take a
// container apart into sections and put it back together, so a test can damage one section.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/snapshot_stream.h"
#include "debug/mod_state_registry.h"
#include "debug/save_state.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "headless_console.h"
#include "support/test_files.h"

namespace state_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kRomSha = "0123456789abcdef0123456789abcdef01234567";

// The clock's reading inside the bus record comes from the host's time, so two saves a second
// apart differ there; hashes leave it out.
inline constexpr std::size_t kClockReadingAt = 0x60800 + 13 + 33;

inline std::uint32_t tag(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

struct Container {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    Bytes sha;
    std::vector<std::pair<std::uint32_t, Bytes>> sections;

    static Container parse(const Bytes& bytes) {
        Container c;
        vantle::debug::SnapshotReader r(bytes.data(), bytes.size());
        c.magic = r.u32();
        c.version = r.u32();
        c.sha.resize(40);
        r.bytes(c.sha.data(), 40);
        const std::uint32_t count = r.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t t = r.u32();
            Bytes payload(r.u32());
            r.bytes(payload.data(), payload.size());
            c.sections.emplace_back(t, std::move(payload));
        }
        EXPECT_TRUE(r.ok && r.remaining() == 0);
        return c;
    }
    Bytes& section(std::uint32_t t) {
        for (auto& [section_tag, payload] : sections) {
            if (section_tag == t) return payload;
        }
        ADD_FAILURE() << "no section " << t;
        return sections.front().second;
    }
    void drop(std::uint32_t t) {
        std::erase_if(sections, [t](const auto& s) { return s.first == t; });
    }
    Bytes bytes() const {
        vantle::debug::SnapshotWriter w;
        w.u32(magic);
        w.u32(version);
        w.bytes(sha.data(), sha.size());
        w.u32(static_cast<std::uint32_t>(sections.size()));
        for (const auto& [t, payload] : sections) {
            w.u32(t);
            w.u32(static_cast<std::uint32_t>(payload.size()));
            w.bytes(payload.data(), payload.size());
        }
        return std::move(w.data);
    }
};

// SHA-1 of a state with the host clock's reading left out.
inline std::string state_hash(const Bytes& state) {
    Container c = Container::parse(state);
    Bytes& bus = c.section(tag("BUS0"));
    std::fill_n(bus.begin() + kClockReadingAt, 8, std::uint8_t{0});
    const Bytes all = c.bytes();
    return gba::sha1(all.data(), all.size()).hex();
}

inline bool open_bios_present() {
    return std::filesystem::exists(testfiles::testroms_dir() / "open-bios" / "bios.bin");
}

// One console running a program of the project's own through the open BIOS (every console of
// this test process starts through it: a console started without one leaves a plug-in behind).
class Machine {
public:
    explicit Machine(const char* program = "vblank") {
        const std::filesystem::path bios_path = testfiles::testroms_dir() / "open-bios" / "bios.bin";
        std::string error;
        EXPECT_TRUE(bios_.load_from_file(bios_path.string(), "", &error)) << error;
        rom_ = testfiles::read_file(testfiles::program_image(program));
        EXPECT_FALSE(rom_.empty()) << program;
        console_ = std::make_unique<vantle::headless::Console>(rom_, &bios_);
    }

    vantle::headless::Console& console() { return *console_; }

    vantle::debug::SnapshotContext context(vantle::debug::ModStateRegistry* registry = nullptr) {
        return {&console_->bus(), &console_->ppu(), kRomSha, nullptr, &steps, &cycles, &frames, registry};
    }

    void run(std::uint64_t count) {
        console_->run_frames(count);
        frames += count;
        steps += count * 1000;
        cycles += count * 280'896;
    }

    Bytes save(vantle::debug::ModStateRegistry* registry = nullptr) {
        Bytes out;
        std::string error;
        EXPECT_TRUE(vantle::debug::save_state_bytes(&out, context(registry), &error)) << error;
        return out;
    }

    // SHA-1 of the live machine's state, with the host clock's reading left out.
    std::string hash(vantle::debug::ModStateRegistry* registry = nullptr) { return state_hash(save(registry)); }

    std::uint64_t steps = 0, cycles = 0, frames = 0;

private:
    gba::GbaBios bios_;
    Bytes rom_;  // the console reads the cartridge in place
    std::unique_ptr<vantle::headless::Console> console_;
};

#define REQUIRE_OPEN_BIOS() \
    if (!state_test::open_bios_present()) GTEST_SKIP() << "open BIOS not found"

}  // namespace state_test
