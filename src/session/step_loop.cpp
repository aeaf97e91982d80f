// The session's guest step, the step loop that repeats it, and the per-frame sequence that a
// windowed session runs at every new frame (in place at the guest's VBlank, or from the loop
// when the guest had to unwind first). Headless runs use the frame-limit hook instead.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "gba/audio.h"
#include "gba/console_wiring.h"
#include "gba/io.h"
#include "gba/ppu_high_resolution.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_state.h"
#include "session/input_trace.h"
#include "session/session.h"
#include "session/session_host_service.h"
#include "session/session_replay.h"
#include "session/session_replay_host.h"
#include "session/session_seams.h"
#include "selfheal/force_interp.h"
#include "selfheal/overlay_layer.h"

namespace vantle::session {

namespace {

constexpr u32 kHaltedBudget = gba::GbaPpu::kCyclesPerFrame;
constexpr u32 kStepsPerService = 512;
constexpr u32 kAudioBlockFrames = 2048;
constexpr u32 kMaxSubframes = 8;

// Steady-clock nanoseconds for the frame-phase ring; 0 when profiling is off.
s64 phase_now(const Session& s) {
    if (!s.loop.frame_phase) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void run_host_service(Session& s, bool mid_frame) {
    s.loop.mid_frame_service = mid_frame;
    run_session_host_service(s);
    s.loop.mid_frame_service = false;
}

// A halted CPU only lets time pass: device event by device event until an interrupt wakes it,
// at most one frame's worth per step.
void advance_while_halted(Session& s) {
    LoopState& loop = s.loop;
    gba::GbaBus& bus = *s.bus;
    ++loop.halted_steps;
    u32 budget = kHaltedBudget;
    const u64 frame = s.ppu->frame_counter;
    while (true) {
        u32 n = std::min({s.ppu->cycles_until_next_event(), bus.io.cycles_until_next_timer_event(),
                          bus.audio.cycles_until_next_shared_event()});
        if (n == 0 || n == 0xFFFFFFFFu) n = 1;
        n = std::min(n, budget);
        runtime_tick(n);
        // A step that ended at a sample event which only stores silence reached no horizon:
        // the devices take the cycles they are owed before they are asked again.
        runtime_mmio_catch_up();
        loop.halted_cycles_total += n;
        loop.halted_cycles_this_step += n;
        if (!bus.io.halted || n == budget) return;
        if (loop.halted_step_ends_at_frame && s.ppu->frame_counter != frame) return;
        budget -= n;
    }
}

void render_frame(Session& s) {
    gba::GbaPpu& ppu = *s.ppu;
    gba::GbaBus& bus = *s.bus;
    s.frame_buffer.resize(ppu.frame_bytes());
    if (ppu.frame_latched) {
        std::memcpy(s.frame_buffer.data(), ppu.latched_framebuffer(), s.frame_buffer.size());
        return;
    }
    ppu.render(s.frame_buffer.data(), bus.io.read16(0), gba::picture_memory_of(bus));
}

void present_latest_frame(Session& s) {
    gba::GbaPpu& ppu = *s.ppu;
    ppu.set_internal_resolution(static_cast<unsigned>(std::max(1, s.args.internal_resolution)),
                                s.options.ground_layer_predicate);
    if (ppu.high_resolution) {
        const gba::GbaHighResolutionFrame& high = *ppu.high_resolution;
        if (const u8* pixels = high.pixels(); pixels != nullptr) {
            s.window.present(pixels, ppu.frame_width() * high.scale, ppu.frame_height() * high.scale);
            ++s.loop.hd_presented;
            return;
        }
    }
    if (s.options.present_frame != nullptr) {
        RunOptions::PresentFrame frame;
        frame.frame = s.frame_buffer.data();
        frame.view_width = ppu.frame_width();
        frame.view_height = ppu.frame_height();
        frame.phase = s.pacer ? static_cast<float>(s.pacer->phase()) : 0.0f;
        if (s.window.drawable_size(&frame.drawable_width, &frame.drawable_height) &&
            s.options.present_frame(&frame) != 0 && frame.output != nullptr) {
            s.window.set_external_frame(frame.output, static_cast<unsigned>(frame.output_width),
                                        static_cast<unsigned>(frame.output_height));
        }
    }
    s.window.present(s.frame_buffer.data());
}

// Games that draw their own picture between the console's frames get them shown at even
// fractions of the period; only while paced and not fast-forwarding.
void present_extra_subframes(Session& s, bool fast_forward) {
    const RunOptions& o = s.options;
    if (o.present_frame == nullptr || o.present_subframes == nullptr || !s.pacer || s.pacer->uncapped ||
        fast_forward)
        return;
    const u32 n = static_cast<u32>(std::clamp(o.present_subframes(), 1, static_cast<int>(kMaxSubframes)));
    for (u32 i = 1; i < n; ++i) {
        if (!s.pacer->wait_until_phase(static_cast<double>(i) / n, 0.5 / n)) continue;
        RunOptions::PresentFrame frame;
        frame.frame = s.frame_buffer.data();
        frame.view_width = s.ppu->frame_width();
        frame.view_height = s.ppu->frame_height();
        frame.phase = static_cast<float>(s.pacer->phase());
        if (!s.window.drawable_size(&frame.drawable_width, &frame.drawable_height) || o.present_frame(&frame) == 0 ||
            frame.output == nullptr)
            return;
        s.window.set_external_frame(frame.output, static_cast<unsigned>(frame.output_width),
                                    static_cast<unsigned>(frame.output_height));
        s.window.present(s.frame_buffer.data());
    }
}

void drain_audio_to_window(Session& s) {
    LoopState& loop = s.loop;
    if (g_runtime_state_epoch != loop.audio_epoch) {
        s.window.reset_audio();
        loop.audio_epoch = g_runtime_state_epoch;
    }
    gba::GbaAudio::StereoFrame block[kAudioBlockFrames];
    u32 rate = 0;
    const u32 n = s.bus->audio.drain_stereo_sample_block(block, kAudioBlockFrames, rate);
    if (n == 0 || loop.fast_forward_active) return;
    auto* samples = reinterpret_cast<int16_t*>(block);
    s.bus->audio.mod_mixer.mix_at(samples, n, rate, 2);
    s.window.push_audio_stereo_block(samples, n, rate);
}

void hold_while_paused(Session& s) {
    LoopState& loop = s.loop;
    if (loop.quit_requested) {
        loop.paused.exchange(false);
        return;
    }
    bool held = false;
    while (s.windowed && (loop.pause_requested || loop.observe_pause_requested.load())) {
        held = true;
        loop.paused.exchange(true);
        run_host_service(s, false);
        present_latest_frame(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (loop.quit_requested) break;
    }
    loop.paused.exchange(false);
    if (!held) return;
    // The pacer starts a fresh schedule and the sound queued while the game was held is
    // dropped, so the game does not race to catch up.
    if (s.pacer) s.pacer->reset();
    gba::GbaAudio::StereoFrame block[kAudioBlockFrames];
    u32 rate = 0;
    while (s.bus->audio.drain_stereo_sample_block(block, kAudioBlockFrames, rate) != 0) {
    }
    s.window.reset_audio();
}

// What the host gives the guest for the frame about to run, at the boundary where a diagnostic
// replay captures it: the game's synthesized keys held since the VBlank, and the game's own
// settings that reach the guest.
void take_frame_inputs(Session& s) {
    LoopState& loop = s.loop;
    if (loop.held_synthesized_keys) {
        s.bus->io.set_synthesized_keyinput(*loop.held_synthesized_keys);
        loop.held_synthesized_keys.reset();
    }
    if (!replay_recording(s)) release_held_frame_input(s);
    if (s.options.guest_settings != nullptr && !replay_playing(s)) {
        char text[256];
        const size_t n = s.options.guest_settings(text, sizeof text);
        loop.guest_settings.assign(text, std::min(n, sizeof text - 1));
        // One line of the recording.
        std::replace_if(loop.guest_settings.begin(), loop.guest_settings.end(),
                        [](char c) { return c == '\n' || c == '\r'; }, ' ');
    }
}

// The per-frame sequence at frame `a`; `in_hook` when it runs inside the present hook.
void handle_frame(Session& s, u64 a, bool in_hook) {
    LoopState& loop = s.loop;
    run_resize_driven_view(s);
    const bool boundary = replay_frame_end(s);
    session_seams::widescreen_probes_frame(a, s.ppu->frame_width());
    const bool skipped = loop.fast_forward_active && loop.fast_forward_skip > 0 &&
                         a % static_cast<u64>(loop.fast_forward_skip) != 0;
    const s64 t_start = phase_now(s);
    s64 t_render = 0;
    s64 t_present = 0;
    if (!skipped) {
        render_frame(s);
        t_render = phase_now(s);
        present_latest_frame(s);
        t_present = phase_now(s);
    }
    if (!in_hook && loop.frame_series.due(a)) {
        // A skipped frame dumps the picture rendered last.
        s.frame_buffer.resize(s.ppu->frame_bytes());
        if (loop.frame_series.write(a, s.frame_buffer.data(), s.ppu->frame_width(), s.ppu->frame_height()))
            loop.quit_requested = true;
    }
    drain_audio_to_window(s);
    const s64 t_audio = phase_now(s);
    if (in_hook) run_save_schedule(s, a);
    run_host_service(s, boundary);
    if (in_hook) hold_while_paused(s);
    // A recording captures the keys at the boundary: a repeated one must not move them.
    if (s.input_replay && !(boundary && replay_recording(s))) apply_replayed_keyinput(s);
    if (!boundary) take_frame_inputs(s);
    replay_frame_begin(s, in_hook ? 'h' : 'l');
    const s64 t_pump = phase_now(s);
    const u64 previous = loop.last_presented_frame;
    loop.last_presented_frame = a;
    if (!skipped) {
        ++loop.presented_frames;
        if (s.frame_limit() >= 0 && loop.presented_frames >= s.frame_limit()) loop.quit_requested = true;
        present_extra_subframes(s, loop.fast_forward_active);
        if (s.pacer) s.pacer->wait_for_next_frame(a - previous);
    }
    if (loop.frame_phase) {
        loop.frame_phase->record(a, t_start, t_render, t_present, t_audio, t_pump, phase_now(s),
                                 overlay_game_thread_compile_ns());
    }
}

}  // namespace

void shadow_driver_observer(u32 address, bool thumb) {
    if (gba::GbaBus* bus = active_bus()) bus->audio.shadow_driver_tick(address, thumb);
}

bool step_guest(Session& s) {
    LoopState& loop = s.loop;
    loop.halted_cycles_this_step = 0;
    session_seams::overlay_drain_ready();
    if (runtime_settle_owed_stall()) {
        // A stall that outlasts the frame: nothing but time passes until it ends.
    } else if (s.bus->io.halted) {
        advance_while_halted(s);
    } else if (g_force_interp != 0) {
        // Fully interpreted, one step is a run of forced steps up to the next frame or HALT:
        // the interpreter keeps its registers between instructions within the run.
        force_interp_run(s.ppu->frame_counter);
    } else {
        const u32 pc = g_cpu.R[15];
        const bool thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
        if (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_hook(pc & ~1u, thumb) != 0) {
            runtime_force_interp_step();
        } else {
            runtime_dispatch(pc);
        }
    }
    ++loop.steps_taken;
    loop.frame_marker = s.frames_completed();
    session_seams::widescreen_probes_frame(loop.frame_marker, s.ppu->frame_width());
    return true;
}

bool present_in_place_hook(Session& s) {
    const u64 a = s.frames_completed();
    if (s.loop.native_share) s.loop.native_share->frame(a - s.loop.start_frame);
    if (a != s.loop.last_presented_frame) handle_frame(s, a, true);
    return s.loop.quit_requested;
}

bool headless_frame_limit_hook(Session& s) {
    if (s.loop.native_share) s.loop.native_share->frame(s.frames_completed() - s.loop.start_frame);
    return s.frames_completed() - s.loop.start_frame >= static_cast<u64>(s.frame_limit());
}

namespace {

// A bounded run whose present hook ends it stops at that present: the first user- or
// system-mode instruction after the last frame's VBlank, the same instruction for generated
// code and the interpreter. A step that returns between the frame count and that present goes
// on, but for a CPU halted at the end and one that presents no more.
bool bounded_run_ends(const Session& s, u64 frames_run) {
    constexpr u64 kPresentGraceFrames = 60;
    return !s.loop.present_ends_run || frame_present_quit_requested() || s.bus->io.halted ||
           runtime_state().clock.stall_owed != 0 ||
           frames_run >= static_cast<u64>(s.frame_limit()) + kPresentGraceFrames;
}

}  // namespace

void run_step_loop(Session& s) {
    LoopState& loop = s.loop;
    loop.frame_series = FrameSeries::from_environment();
    loop.frame_phase = FramePhaseRing::from_environment();
    loop.wram_trace = WramTrace::from_environment(*s.bus);
    loop.native_share = NativeShare::from_environment();
    if (loop.native_share) loop.native_share->frame(0);
    if (s.windowed && !s.pacer) {
        s.pacer = std::make_unique<FramePacer>(FramePacer::kConsoleRate);
        s.pacer->uncapped = s.args.uncapped;
    }
    u32 steps_since_service = 0;
    u64 service_cycles = g_runtime_cycles;  // at the last handled frame or mid-frame service
    while (!loop.quit_requested) {
        hold_while_paused(s);
        if (loop.quit_requested) break;
        step_guest(s);
        // While a window records, replayed keys change only at frame boundaries, where the
        // recording captures them.
        if ((s.input_replay || s.demo_run) && !(s.windowed && replay_recording(s))) demo_input_step(s);
        const u64 frames = s.frames_completed();
        if (!s.windowed && replay_playing(s)) replay_frame_step(s, 'l');
        if (s.windowed) {
            // Fully interpreted steps are short, so the step count alone would run the service
            // hundreds of times a frame: there a frame's worth of cycles must also have passed.
            ++steps_since_service;
            if (steps_since_service >= kStepsPerService &&
                (g_force_interp == 0 || g_runtime_cycles - service_cycles >= gba::GbaPpu::kCyclesPerFrame)) {
                run_host_service(s, true);
                steps_since_service = 0;
                service_cycles = g_runtime_cycles;
            }
            if (frames != loop.last_presented_frame) {
                handle_frame(s, frames, false);
                steps_since_service = 0;
                service_cycles = g_runtime_cycles;
            }
        }
        if (loop.wram_trace) loop.wram_trace->dump_frame(frames);
        run_save_schedule(s, frames);
        if (!s.windowed && s.frame_limit() >= 0 && frames - loop.start_frame >= static_cast<u64>(s.frame_limit()) &&
            bounded_run_ends(s, frames - loop.start_frame))
            break;
        if (loop.steps_taken >= loop.step_budget) break;
    }
}

}  // namespace vantle::session
