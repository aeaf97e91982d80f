// vantle::run_game: boot, the normal run and its shutdown in their fixed order, and the guards
// that leave the runtime's hooks and console-wide globals clean however the session ends.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "common/env.h"
#include "gba/io.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "session/exit_dumps.h"
#include "session/presentation_summary.h"
#include "session/input_trace.h"
#include "session/session.h"
#include "session/session_host_service.h"
#include "session/session_replay.h"
#include "session/session_seams.h"
#include "session/session_tcp.h"
#include "session/session_tcp_observe.h"

namespace vantle::session {

namespace {

using Clock = std::chrono::steady_clock;

// Undoes the boot's console-wide changes on every exit, an exception included.
class SessionGuards {
public:
    SessionGuards() = default;
    // The hooks installed in prepare_run hold raw pointers to the session or its window. run_game
    // declares this guard before the session, so it is destroyed after it, and the hooks are
    // cleared on the early returns that skip shut_down as well.
    ~SessionGuards() {
        runtime_set_frame_present_hook({});
        runtime_set_host_service_hook({});
        runtime_set_vblank_input_hook({});
        runtime_set_frame_start_hook({});
        g_runtime_ram_dispatch_hook = nullptr;
        g_runtime_force_interp_hook = nullptr;
        g_runtime_dispatch_observer = nullptr;
        g_runtime_observed_pc_count = 0;
        runtime_select_native_program(nullptr);
    }
    SessionGuards(const SessionGuards&) = delete;
    SessionGuards& operator=(const SessionGuards&) = delete;
};

// The console stops being the runtime's before the session's objects go.
class ActiveConsole {
public:
    ActiveConsole() = default;
    // run_game declares this object after the session, so this destructor runs first and the
    // runtime lets go of the PPU and the bus while both still exist.
    ~ActiveConsole() {
        set_active_ppu(nullptr);
        set_active_bus(nullptr);
    }
    ActiveConsole(const ActiveConsole&) = delete;
    ActiveConsole& operator=(const ActiveConsole&) = delete;
};

// An unset variable gives false, so a feature tested with this stays on by default. Just the first
// character counts: "0" and "0x1" both switch it off.
bool prefix_zero(const char* text) { return text != nullptr && text[0] == '0'; }

// The overlay loader goes down ahead of the runtime, and just when the boot got as far as starting
// it. The code is passed through so that callers can shut down and return in one statement.
int end_runtime(Session& s, int code) {
    if (s.runtime_started) session_seams::overlay_loader_shutdown();
    runtime_shutdown();
    return code;
}

void dump_mmio_capture(const gba::GbaIo& io) {
    const char* path = std::getenv("VANTLE_MMIO_DUMP");
    // The dump is optional: an unset or empty path, or a file that cannot be opened, leaves the
    // exit as it is.
    if (path == nullptr || path[0] == '\0') return;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    std::fprintf(file, "idx,cycle,pc,addr,value,size\n");
    // Entries are addressed by a running index from the oldest one still held up to, but not
    // including, the total.
    const u64 first = io.mmio_cap_oldest();
    const u64 total = io.mmio_cap_total();
    std::vector<gba::MmioCapEntry> entries(1024);
    u64 next = first;
    while (next < total) {
        u64 actual = next;
        // The query reports in actual where its first entry really lies, and both the printed
        // index and the next request count from there. With 5,000 to 6,500 held and full batches,
        // the first gives 5,000 to 6,023 and the second the remaining 476.
        const u64 got = io.mmio_cap_query(next, entries.size(), entries.data(), actual);
        // An empty answer before the total is reached ends the loop, which would otherwise ask for
        // the same index forever.
        if (got == 0) break;
        for (u64 k = 0; k < got; ++k) {
            const gba::MmioCapEntry& e = entries[k];
            std::fprintf(file, "%llu,%llu,0x%08x,0x%08x,0x%x,%u\n", static_cast<unsigned long long>(actual + k),
                         static_cast<unsigned long long>(e.cycle), e.pc, e.address, e.value, e.size);
        }
        next = actual + got;
    }
    std::fclose(file);
    std::fprintf(stderr, "[mmio-dump] wrote %llu..%llu -> %s\n", static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(total), path);
}

size_t count_nonzero(const u8* bytes, size_t size) {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of bytes that are not zero.
    for (size_t i = 0; i < size; ++i) n += bytes[i] != 0;
    return n;
}

void print_summary(const Session& s) {
    const gba::GbaBus& bus = *s.bus;
    print_presentation_summary(stdout, *s.ppu, s.loop.hd_presented);
    // The program counter is read from R15, and I/O byte 6 is the low byte of the VCOUNT register,
    // the current scanline.
    std::printf("\nfinal_pc=0x%08x unmapped=%zu io_unhandled=%zu steps=%llu cycles=%llu ppu_vcount=%u ppu_frames=%llu "
                "frames_presented=%d\n",
                g_cpu.R[15], static_cast<size_t>(bus.unmapped_accesses), static_cast<size_t>(bus.io.unhandled_count),
                static_cast<unsigned long long>(s.loop.steps_taken),
                static_cast<unsigned long long>(s.loop.halted_cycles_total), static_cast<unsigned>(bus.io.regs[6]),
                static_cast<unsigned long long>(s.ppu->frame_counter), s.loop.presented_frames);
    // The printed totals are the fixed GBA sizes: 1 KiB of palette, 96 KiB of VRAM and 1 KiB of
    // OAM.
    std::printf("pal_nonzero=%zu/1024 vram_nonzero=%zu/98304 oam_nonzero=%zu/1024\n",
                count_nonzero(bus.palette, sizeof bus.palette), count_nonzero(bus.vram, sizeof bus.vram),
                count_nonzero(bus.oam, sizeof bus.oam));
    if (bus.rom_mapper.active) {
        std::printf("matrix_maps=%u matrix_highest_physical_end=0x%08x\n", bus.rom_mapper.remap_count,
                    bus.rom_mapper.mapped_end);
    }
    std::fflush(stdout);
}

// Boot steps of the normal run after the console is ready; -1 to go on.
int prepare_run(Session& s) {
    LoopState& loop = s.loop;
    if (s.windowed) {
        const Args& a = s.args;
        const char* title = s.options.title != nullptr && s.options.title[0] != '\0' ? s.options.title
                                                                                      : "Varnhollow Ridozav";
        // The window takes its size from the PPU's frame, margins included, so the view has to be
        // settled before this point.
        if (!s.window.open(a.scale, static_cast<int>(s.ppu->frame_width()), static_cast<int>(s.ppu->frame_height()),
                           title, a.screen.empty() ? nullptr : a.screen.c_str(), a.linear_filter, a.sharp_filter,
                           s.view.resize_driven, s.options.window_resizable != 0, a.audio_rate))
            return end_runtime(s, 1);
        s.window.set_integer_scale(a.integer_scale);
        s.window.set_scanlines(a.scanlines, a.scanline_strength);
        s.window.set_view_margins(s.ppu->margin_left, s.ppu->margin_right, s.ppu->margin_top, s.ppu->margin_bottom);
        start_observe_server(s);
        if (a.fullscreen != 0) s.window.set_fullscreen(a.fullscreen);
        s.window.set_volume(a.volume);
        s.window.set_fps_readout(s.options.fps_readout != 0);
        s.frame_buffer.assign(s.ppu->frame_bytes(), 0);
    }
    s.rewind.configure(s.options.rewind_seconds, s.options.rewind_interval, s.frames_completed());
    // The factor is kept between 2 and 10: a multiplier of 1 becomes 2, and 16 becomes 10.
    loop.fast_forward_skip = std::clamp(s.window.fast_forward_multiplier(), 2, 10);
    if (!set_up_scripted_host_input(s) || !set_up_input_replay(s)) return end_runtime(s, 1);
    set_up_demo_input(s);
    connect_host_service(s);
    if (s.windowed) {
        attach_session_menu(s);
        // A view mode the menu brought back takes effect before the first frame.
        run_resize_driven_view(s);
    }
    configure_autosave(s);
    loop.audio_epoch = g_runtime_state_epoch;
    if (s.windowed) {
        HostWindow* window = &s.window;
        // The hook keeps a pointer to the window, so shut_down removes it before the window is
        // closed.
        runtime_set_host_service_hook([window] { window->service_events(); });
    }
    // Has to be decided before start_session_replay, which reads it to allow or refuse recording
    // and playback.
    s.present_in_place = !prefix_zero(std::getenv("VANTLE_PRESENT_IN_PLACE"));

    const bool playback = !s.args.replay_path.empty();
    // Runs before the frame-present hooks are installed, because headless_replay_hook uses the
    // replay object created here. A code of 0 or more ends the run; -1 goes on.
    if (const int code = start_session_replay(s); code >= 0) return end_runtime(s, code);
    Session* session = &s;
    if (s.windowed && s.present_in_place) {
        std::fprintf(stderr,
                     "[vantle:runtime] present-in-place ON (frame-boundary resume misses eliminated structurally; "
                     "VANTLE_PRESENT_IN_PLACE=0 to disable)\n");
        runtime_set_frame_present_hook([session] { return present_in_place_hook(*session); });
    }
    // A given count of 0 or less becomes a budget of 0, for which run_normal skips the step loop
    // altogether.
    if (s.args.steps_given) loop.step_budget = s.args.steps > 0 ? static_cast<u64>(s.args.steps) : 0;
    loop.last_presented_frame = s.frames_completed();
    if (!load_start_state(s)) return end_runtime(s, 1);
    // Taken after the start state is loaded, since that may bring its own frame count. The frame
    // limit and the reported frame rate count from here.
    loop.start_frame = s.frames_completed();
    // The conditions of the three frame-present hooks exclude one another: a window uses
    // present_in_place_hook even in playback, and without a window playback decides between this
    // hook and the replay one.
    if (!s.windowed && s.frame_limit() >= 0 && s.present_in_place && !playback) {
        std::fprintf(stderr,
                     "[vantle:runtime] headless present-in-place ON (unwind at final frame only; "
                     "VANTLE_PRESENT_IN_PLACE=0 to disable)\n");
        runtime_set_frame_present_hook([session] { return headless_frame_limit_hook(*session); });
        // Generated code stops only at presents, so its run ends at the last one, and a fully
        // interpreted run with it, to compare. A healed run, and the replay of a window's
        // recorded keys, end where their steps hand back after the last frame, as a window's run
        // does, so that the replay shows the window's last picture.
        s.loop.present_ends_run = (s.generated_code || g_force_interp != 0) && !s.input_replay;
    }
    if (!s.windowed && playback) runtime_set_frame_present_hook([session] { return headless_replay_hook(*session); });
    return -1;
}

int shut_down(Session& s, Clock::time_point start) {
    // The clock and the frame count are read before anything else, so that dumps and the battery
    // flush do not count as playing time.
    const Clock::time_point end = Clock::now();
    const u64 end_frame = s.frames_completed();
    // The hooks go first because they reach into the session and its window, which is closed a few
    // steps below.
    runtime_set_frame_present_hook({});
    runtime_set_host_service_hook({});
    dump_mmio_capture(s.bus->io);
    if (s.loop.frame_phase) s.loop.frame_phase->dump();
    stop_observe_server(s);
    if (s.windowed) s.window.close();

    // The save is written before the reports that follow, and the result is kept because it takes
    // part in the exit code.
    const FlushResult flushed = s.battery->flush();
    s.bus->audio.log_shadow_summary("exit");
    finish_suspend_marker(s);
    if (s.frame_limit() >= 0) {
        // 600 guest frames in 5 seconds print as guest_fps=120.000. A run with no measurable time
        // prints 0 instead of dividing by zero.
        const double seconds = std::chrono::duration<double>(end - start).count();
        const u64 frames = end_frame - s.loop.start_frame;
        const auto presented = static_cast<unsigned long long>(s.loop.presented_frames);
        std::printf("%s start_frame=%llu end_frame=%llu presented=%llu view_width=%u uncapped=%u seconds=%.6f "
                    "guest_fps=%.3f present_fps=%.3f\n",
                    s.windowed ? "bounded_window" : "bounded_run", static_cast<unsigned long long>(s.loop.start_frame),
                    static_cast<unsigned long long>(end_frame), presented, s.ppu->frame_width(),
                    s.args.uncapped ? 1u : 0u, seconds, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0,
                    seconds > 0 ? static_cast<double>(presented) / seconds : 0.0);
        std::fflush(stdout);
    }
    session_seams::write_session_diagnostics(s.options, "exit", end_frame);
    const int verdict = finish_session_replay(s);
    session_seams::widescreen_probes_exit(static_cast<int>(std::max(s.ppu->margin_left, s.ppu->margin_right)));

    // The playback's verdict outranks a failed save: a verdict of 3 with a failed flush exits with
    // 3, and a verdict of 0 with a failed flush exits with 1.
    int code = verdict != 0 ? verdict : flushed == FlushResult::failed ? 1 : 0;
    // Failed dumps turn a verdict of 0 into 1 but do not hide a 3 or 4. The native share and the
    // summary are then not printed.
    if (!write_end_of_run_dumps(s)) return end_runtime(s, verdict != 0 ? verdict : 1);
    if (s.loop.native_share) s.loop.native_share->print();
    print_summary(s);
    return end_runtime(s, code);
}

}  // namespace

// prepare_run shuts the runtime down itself when it fails, so its code is returned as it is.
// Timing starts after it, which keeps the set-up out of the reported seconds.
int run_normal(Session& s) {
    if (const int code = prepare_run(s); code >= 0) return code;
    const Clock::time_point start = Clock::now();
    runtime_mark_present_stack_base();
    try {
        // A budget of 0 still goes through shut_down, so the reports and the exit code are the
        // same as after a real run.
        if (s.loop.step_budget != 0) run_step_loop(s);
    } catch (...) {
        // Whatever ends the session early, the game's saves of the last frames reach the disk.
        s.battery->flush();
        // The returned code is dropped here because the exception itself goes on to the caller
        // after the runtime is down.
        end_runtime(s, 1);
        throw;
    }
    return shut_down(s, start);
}

// Printable ASCII passes through except the double quote and the backslash, so the result can
// stand between quotes. A quote becomes \x22, and a two-byte UTF-8 letter becomes two such codes.
std::string escaped_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Without the unsigned cast, a byte from 0x80 up could turn negative and print as eight
        // hexadecimal digits, which would be cut off by the five-character buffer.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out += c;
            continue;
        }
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        out += code;
    }
    return out;
}

}  // namespace vantle::session

namespace vantle {

int run_game(int argc, const char* const* argv, const RunOptions& options) {
    // The order of these three locals matters, because they are destroyed in reverse: the active
    // console is detached, then the session goes, then the hooks and globals are reset.
    const session::SessionGuards guards;
    session::Session s(options);
    const session::ActiveConsole active;
    // A boot that returns 0 or more ends the program here, success included. It may have stopped
    // halfway, so each shutdown runs just if its part had come up: the loader after the runtime
    // start, the runtime once a bus exists.
    if (const int code = session::boot(s, argc, argv); code >= 0) {
        if (s.runtime_started) session_seams::overlay_loader_shutdown();
        if (s.bus) runtime_shutdown();
        return code;
    }
    // A port above 0 selects the debug session in place of the normal run. A requested playback is
    // refused before that session begins.
    if (s.args.tcp_port > 0) {
        if (session::playback_refused_in_debug_run(s)) return session::end_runtime(s, 2);
        return session::run_debug_session(s);
    }
    return session::run_normal(s);
}

}  // namespace vantle
