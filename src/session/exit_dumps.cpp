// What a session leaves behind when the run ends: the final machine state, the last picture,
// the self-heal reports, the runtime's trace logs and a raw copy of IWRAM.
#include "session/exit_dumps.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "debug/save_state.h"
#include "gba/console_wiring.h"
#include "gba/ppu_high_resolution.h"
#include "runtime/frame_dumps.h"
#include "runtime/runtime.h"
#include "session/session.h"
#include "session/session_seams.h"

namespace vantle::session {

namespace {

// An empty variable counts as unset. The returned pointer belongs to the environment, so the
// caller must not free it.
const char* env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool write_final_snapshot(Session& s) {
    // The context takes addresses of these locals and a pointer into running_sha1, so all of them
    // must live until save_state returns.
    u64 cycles = g_runtime_cycles;
    u64 frames = s.ppu->frame_counter;
    debug::SnapshotContext context;
    context.bus = s.bus.get();
    context.ppu = s.ppu.get();
    context.rom_sha1 = s.running_sha1.c_str();
    context.step_count = &s.loop.steps_taken;
    context.cycle_count = &cycles;
    context.frame_count = &frames;
    std::string error;
    if (debug::save_state(s.args.dump_state_path.c_str(), context, &error)) return true;
    std::fprintf(stderr, "Final diagnostic snapshot failed: %s\n", error.c_str());
    return false;
}

// The last completed frame, or the current state drawn now when none is latched; a
// high-resolution frame replaces it at its own size.
void write_exit_pictures(Session& s) {
    // Returning early here avoids a needless render when neither picture was asked for.
    if (s.args.dump_bmp_path.empty() && s.args.dump_png_path.empty()) return;
    gba::GbaPpu& ppu = *s.ppu;
    gba::GbaBus& bus = *s.bus;
    std::vector<u8> picture(ppu.frame_bytes(), 0);
    if (ppu.frame_latched) {
        std::copy_n(ppu.latched_framebuffer(), picture.size(), picture.data());
    } else {
        // Offset 0 of the I/O registers is DISPCNT, the display control register, so the picture
        // is drawn in the video mode set at this moment.
        ppu.render(picture.data(), bus.io.read16(0), gba::picture_memory_of(bus));
    }
    // Points either into `picture` or into the high-resolution frame's own buffer; width and
    // height must be changed together with it, since the writers derive the layout from them.
    const u8* pixels = picture.data();
    u32 width = ppu.frame_width();
    u32 height = ppu.frame_height();
    if (ppu.high_resolution) {
        const gba::GbaHighResolutionFrame& frame = *ppu.high_resolution;
        // A high-resolution frame without pixels leaves the ordinary picture selected.
        if (const u8* high = frame.pixels(); high != nullptr) {
            pixels = high;
            // A 240 by 160 frame at scale 4 is written as 960 by 640.
            width = frame.width * frame.scale;
            height = frame.height * frame.scale;
        }
    }
    // An empty path means that format was not requested and counts as done. A failure is reported
    // here and goes no further, so a failed BMP does not stop the PNG.
    const auto dump = [&](const std::string& path, bool (*writer)(const std::string&, const u8*, u32, u32)) {
        if (path.empty() || writer(path, pixels, width, height)) return;
        std::fprintf(stderr, "[vantle:runtime] failed to write %s\n", path.c_str());
    };
    dump(s.args.dump_bmp_path, write_bmp);
    dump(s.args.dump_png_path, write_png);
}

// The three trace logs share this path: the variable names the file, `save` writes it and returns
// the record count for the line on stdout.
void save_trace_log(const char* variable, const char* label, u32 (*save)(const char*)) {
    const char* path = std::getenv(variable);
    if (path == nullptr) return;
    const u32 records = save(path);
    std::printf("%s path=\"%s\" records=%u\n", label, path, records);
}

void write_iwram_dump(const Session& s) {
    const char* path = env_set("VANTLE_IWRAM_DUMP");
    if (path == nullptr) return;
    std::FILE* file = std::fopen(path, "wb");
    bool written = file != nullptr && std::fwrite(s.bus->iwram, 1, sizeof s.bus->iwram, file) == sizeof s.bus->iwram;
    // fclose writes out what stdio still buffers, so a full disk may show up here although fwrite
    // reported every byte. The file is closed after a short write too.
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
        std::fprintf(stderr, "[vantle:runtime] could not write IWRAM dump \"%s\"\n", path);
        return;
    }
    std::printf("iwram_dump_saved path=\"%s\" bytes=%zu\n", path, sizeof s.bus->iwram);
}

}  // namespace

bool write_end_of_run_dumps(Session& s) {
    // Without a --dump-state path this step counts as successful and the other dumps go ahead.
    if (!s.args.dump_state_path.empty() && !write_final_snapshot(s)) return false;
    write_exit_pictures(s);
    session_seams::self_heal_write_exit_reports(s.miss_fragment_path, s.coverage_path);
    save_trace_log("VANTLE_FP_SAVE", "fp_ring_saved", runtime_fp_save_file);
    save_trace_log("VANTLE_IRQ_LOG", "irq_log_saved", runtime_irq_log_save_file);
    save_trace_log("VANTLE_SWI_LOG", "swi_log_saved", runtime_swi_log_save_file);
    write_iwram_dump(s);
    std::fflush(stdout);
    return true;
}

}  // namespace vantle::session
