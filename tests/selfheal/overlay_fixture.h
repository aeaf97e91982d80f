// A console with one small ARM function in its cartridge, the body writer that turns it into a
// working overlay, and a private cache under a scratch folder, for the compile job, the loader
// and the layer.
#pragma once

#include <sys/stat.h>

#include <string>

#include "bridge_fixture.h"
#include "gba/digest.h"
#include "scratch_dir.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_compile_job.h"
#include "selfheal/overlay_source.h"

namespace overlay_fixture {

// add r0, r0, #1; bx lr
constexpr u32 kEntry = 0x08000100;
constexpr u32 kEnd = 0x08000108;
// The guest word the overlay stores r0 into, through the runtime table.
constexpr u32 kStoreAddress = 0x02000000;

// Stands in for the generated-code form: adds 1 to r0 (1000 instead when built with
// OVL_WINNER), stores it through the bus, and returns to the link register.
inline std::string body(const vantle::Function&, const u8*, u64, u32, u64) {
    return "#ifdef OVL_WINNER\n    g_cpu.R[0] = 1000u;\n#else\n    g_cpu.R[0] = g_cpu.R[0] + 1u;\n#endif\n"
           "    bus_write_u32(0x02000000u, g_cpu.R[0]);\n    g_cpu.R[15] = g_cpu.R[14];\n";
}

struct BodyWriter {
    vantle::OverlayBodyEmitter previous;
    explicit BodyWriter(vantle::OverlayBodyEmitter writer = &body)
        : previous(vantle::install_overlay_body_emitter(writer)) {}
    ~BodyWriter() { vantle::install_overlay_body_emitter(previous); }
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
};

struct Fixture {
    bridge_fixture::Console console;
    scratch::Dir scratch;
    BodyWriter writer;

    Fixture() {
        console.put(kEntry, bridge_fixture::kAddR0_1);
        console.put(kEntry + 4, bridge_fixture::kBxLr);
    }
    vantle::OverlayCacheDir cache() const { return {scratch.path(), scratch / "cache"}; }
    vantle::OverlayWorkItem item(u32 pc = kEntry) const {
        vantle::OverlayWorkItem item;
        item.pc = pc;
        item.image = console.rom.data();
        item.image_size = console.rom.size();
        item.image_base = bridge_fixture::kRom;
        return item;
    }
    // The cache path of the function's files as the cartridge holds it now.
    std::string stem() const {
        const u32 crc = gba::crc32(console.rom.data() + (kEntry - bridge_fixture::kRom), kEnd - kEntry);
        return cache().dir + "/" + vantle::overlay_cache_name(kEntry, crc, false);
    }
    std::string source() const {
        u32 end = 0;
        return vantle::emit_overlay_c(kEntry, false, console.rom.data(), console.rom.size(), bridge_fixture::kRom, &end);
    }
};

inline bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Publishes `object` as the cache's shared object for `stem` with sums that match it and the
// emitted `source`, as a finished compile would.
inline void publish(const std::string& stem, const std::string& object, const std::string& source) {
    vantle::make_private_dirs(std::filesystem::path(stem).parent_path().string());
    std::filesystem::copy_file(object, stem + ".so", std::filesystem::copy_options::overwrite_existing);
    const std::string bytes = scratch::read(stem + ".so");
    scratch::write(stem + ".sum", "so=" + gba::sha1(bytes.data(), bytes.size()).hex() +
                                      "\nsource=" + gba::sha1(source.data(), source.size()).hex() + "\n");
}

// Builds `source_text` into `object` with tcc as an overlay compile would; false without tcc.
inline bool build(const scratch::Dir& dir, const std::string& source_text, const std::string& object) {
    const std::string tcc = vantle::find_on_path("tcc");
    if (tcc.empty()) return false;
    scratch::write(dir / "planted.c", source_text);
    std::string error;
    return vantle::run_process(vantle::overlay_compile_argv(vantle::HealBackend::tcc, tcc, vantle::overlay_include_flags(),
                                                            object, dir / "planted.c"),
                               dir / "planted.log", &error) == 0;
}

}  // namespace overlay_fixture
