// The netplay run on the main thread: the start, the window, the scripted opening, the match
// and the loop that pumps, polls, presents and paces until the final checkpoint is agreed.
#include "multiplayer/netplay_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/netplay_pacer.h"
#include "multiplayer/netplay_run_dump.h"
#include "multiplayer/netplay_run_start.h"
#include "multiplayer/netplay_window.h"

namespace vantle {

namespace {

constexpr s64 kEscapeWindowNs = 3'000'000'000;
constexpr s64 kOpeningServiceNs = 33'000'000;
constexpr s64 kReconnectPresentNs = 200'000'000;
constexpr s64 kLingerNs = 1'000'000'000;
constexpr u32 kDumpEvery = 60;

// An unset variable and an empty one look the same here, so start_match makes its own getenv call
// where the difference counts.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Holds launch and boot by reference, so both must outlive the run. The match and the presentation
// observer both depend on the session inside start_, which fixes the teardown order.
class NetplayRun {
public:
    NetplayRun(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot)
        : launch_(launch), boot_(boot), title_base_(boot.title) {}
    // Also runs while an exception unwinds, when the start may not have produced a session yet,
    // hence the check before local() is used.
    ~NetplayRun() {
        // The presentation goes before the consoles that call it.
        if (start_.session) local().ppu->presentation_observer = nullptr;
        // The match refers to the session in start_ and says BYE as it is destroyed, so it goes
        // while the session is still alive.
        match_.reset();
        window_.reset();
    }
    NetplayRun(const NetplayRun&) = delete;
    NetplayRun& operator=(const NetplayRun&) = delete;

    int run();

private:
    enum class Quit { none, counted, ignored };

    // No reference to a console outlives a poll: a rollback or resume replaces them.
    GbaInstance& local() { return start_.session->input_machine(launch_.seat); }
    u32 local_machine() const { return launch_.ports[launch_.seat]; }
    void open_window();
    bool play_opening();
    void start_match();
    bool loop();
    bool iterate();
    Quit quit_request(const GbaNetplayWindowInput& in, s64 now);
    void update_title();
    void present_output(const GbaNetplayOutput& output);
    void present_again();
    bool call_present_hook(GbaNetplayPresentFrame& frame);
    void fill_drawable(GbaNetplayPresentFrame& frame);
    void linger();
    void tell(bool clean, const std::string& message);

    const GbaNetplayLaunch& launch_;
    const GbaNetplayBoot& boot_;
    std::string title_base_;
    GbaNetplayRunStart start_;
    std::unique_ptr<GbaNetplayWindow> window_;
    GbaNetplayPacer pacer_;
    std::unique_ptr<GbaNetplayMatch> match_;
    std::unique_ptr<GbaNetplayScript> script_;
    std::string dump_prefix_;
    std::string title_;
    // Active high, bits 0-9. The match's input callback reads it during poll, so iterate refreshes
    // it before polling.
    u16 live_keys_ = 0;
    // Never cleared once set. From then on a quit counts on the first press and ends the run
    // without waiting for the checkpoint.
    bool leaving_ = false;
    bool told_ = false;
    // 0 when no Escape press is waiting for its second.
    s64 escape_deadline_ = 0;
    s64 last_reconnect_present_ = 0;
    u64 presented_ = 0;
};

// The opening is looked up only for a run that does not resume. It plays before the presentation
// is attached and before the match exists, so quitting during it returns without opening a
// transport.
int NetplayRun::run() {
    std::string opening_path;
    if (launch_.resume_path.empty()) opening_path = environment("VANTLE_NETPLAY_OPENING");
    start_ = gba_start_netplay_run(launch_, boot_, opening_path);
    open_window();
    if (!start_.opening.empty() && !play_opening()) return 0;
    local().ppu->presentation_observer = start_.presentation.get();
    start_match();
    while (loop()) {
    }
    return 0;
}

void NetplayRun::open_window() {
    const bool adaptive = launch_.view == kNetplayViewAdaptive;
    if (boot_.make_window) window_ = boot_.make_window();
    // A missing factory and one that returned nothing both leave window_ null and end in the same
    // exception as a failed open.
    if (!window_ || !window_->open(boot_.scale, static_cast<int>(start_.view_width), 160, boot_.title.c_str(), boot_.screen.c_str(),
                      boot_.linear_filter, boot_.sharp_filter, adaptive, true, boot_.audio_rate))
        throw std::runtime_error("cannot open netplay window");
    window_->load_input_config(boot_.base_directory.c_str());
    window_->set_fullscreen(boot_.fullscreen);
    window_->set_volume(boot_.volume);
    window_->set_fps_readout(boot_.fps_readout);
}

// Runs the scripted ticks on the local session with keys for every seat taken from the rows, so no
// peer is needed yet. The sound is discarded and the window stays black unless the hook supplies a
// picture. Returns false when the user quits.
bool NetplayRun::play_opening() {
    static const std::vector<u8> black(240 * 160 * 3, 0);
    const u32 length = netplay_opening_length(start_.opening);
    std::vector<u16> row(launch_.players, 0);
    const s64 began = GbaNetplayPacer::now_ns();
    s64 serviced = began;
    for (u32 t = 0; t < length; ++t) {
        netplay_opening_keys(start_.opening, t, row);
        start_.session->run_frame(row);
        start_.session->discard_audio_output();
        const s64 now = GbaNetplayPacer::now_ns();
        // Ticks run unpaced, and the window is serviced only once 33 ms have passed. At 2 ms a
        // tick, that is the 17th tick after the last service. The final tick is let through
        // regardless, so even a short opening is pumped and drawn once.
        if (now - serviced < kOpeningServiceNs && t + 1 != length) continue;
        serviced = now;
        const GbaNetplayWindowInput in = window_->pump();
        if (in.terminating || quit_request(in, now) == Quit::counted) {
            tell(true, "");
            return false;
        }
        window_->apply_hotkeys(0, true);
        if (!window_->set_surface_size(240, 160)) throw std::runtime_error("cannot size netplay presentation surface");
        window_->set_view_margins(0, 0, 0, 0);
        GbaNetplayPresentFrame frame;
        frame.pixels = black.data();
        frame.width = 240;
        frame.height = 160;
        // Counts finished ticks, so it equals script_end on the last frame.
        frame.tick = t + 1;
        frame.script_end = length;
        call_present_hook(frame);
        window_->present(black.data(), 240, 160);
    }
    const double seconds = static_cast<double>(GbaNetplayPacer::now_ns() - began) / 1e9;
    std::printf("netplay opening: %u ticks in %.1f s\n", length, seconds);
    std::fflush(stdout);
    // Has the match treat the played session like one loaded from a paired checkpoint. It must be
    // set before start_match hands these options over.
    start_.match.paired = true;
    return true;
}

// Polling begins only in iterate, so the input callback may be installed after the transport has
// started. The callback looks up script_ and live_keys_ at each call instead of copying them.
void NetplayRun::start_match() {
    match_ = std::make_unique<GbaNetplayMatch>(*start_.session, start_.match);
    const bool hub = gba_netplay_transport(launch_) == kNetplayTransportHubHost;
    if (match_->start_transport(launch_.bind, launch_.peer, hub) != 0)
        throw std::runtime_error("cannot open netplay transport");
    const std::string script_path = environment("VANTLE_NETPLAY_SCRIPT");
    // Tests for presence, not content: a variable naming an unreadable file still makes a script,
    // one without rows, which passes the live keys through.
    if (std::getenv("VANTLE_NETPLAY_SCRIPT") != nullptr)
        script_ = std::make_unique<GbaNetplayScript>(read_netplay_script(script_path));
    match_->input = [this](u32 tick) -> u16 { return script_ ? script_->keys(tick, live_keys_) : live_keys_; };
    dump_prefix_ = environment("VANTLE_NETPLAY_DUMP");
}

// Reports a failure to the finished hook before passing it on. A failure that iterate has already
// told is not reported twice, because tell keeps only the first outcome.
bool NetplayRun::loop() {
    try {
        return iterate();
    } catch (const std::exception& e) {
        tell(false, e.what());
        throw;
    }
}

void NetplayRun::tell(bool clean, const std::string& message) {
    if (told_) return;
    told_ = true;
    if (launch_.finished_hook) launch_.finished_hook(clean, message);
}

// Closing the window counts at once, while a lone Escape only arms a deadline. Pressed at 10 s, it
// arms until 13 s: a second press at 12 s counts, but one at 13 s arms again until 16 s.
NetplayRun::Quit NetplayRun::quit_request(const GbaNetplayWindowInput& in, s64 now) {
    if (!in.quit) return Quit::none;
    if (!in.escape || launch_.escape_closes || leaving_) return Quit::counted;
    // Escape alone would end a match by accident: a second press within 3 s counts.
    if (escape_deadline_ != 0 && now < escape_deadline_) {
        escape_deadline_ = 0;
        return Quit::counted;
    }
    escape_deadline_ = now + kEscapeWindowNs;
    return Quit::ignored;
}

// One pass of the main loop: window input first, then one poll of the match, then its output.
// Returns false when the run is over, and lets failures leave as exceptions.
bool NetplayRun::iterate() {
    if (launch_.loop_hook) launch_.loop_hook();
    const GbaNetplayWindowInput in = window_->pump();
    const s64 now = GbaNetplayPacer::now_ns();
    // An expired deadline is cleared here and not just ignored, because the present hook is told a
    // close is pending for as long as it is nonzero.
    if (escape_deadline_ != 0 && now >= escape_deadline_) escape_deadline_ = 0;
    if (in.terminating) {
        tell(true, "");
        return false;
    }
    const GbaNetplayConnectionStatus& status = match_->connection();
    if (quit_request(in, now) == Quit::counted) {
        // Leaves without a checkpoint when one was already being waited for, when the match is
        // still starting, or when the connection is silent. Otherwise the quit becomes a
        // checkpoint request and the loop goes on until the match has ended.
        if (leaving_ || match_->state() == GbaNetplayMatch::starting ||
            status.code == GbaNetplayConnectionStatus::silent) {
            tell(true, "");
            return false;
        }
        match_->request_checkpoint();
        leaving_ = true;
    }
    if (in.save && match_->state() == GbaNetplayMatch::running) {
        match_->request_checkpoint();
        leaving_ = true;
    }
    // The window's keys are active low and the match wants them active high: 0x3FE, with only bit
    // 0 down, becomes 0x001.
    live_keys_ = static_cast<u16>(~in.keys & 0x3FF);
    window_->apply_hotkeys(boot_.fullscreen, false);
    if (launch_.view == kNetplayViewAdaptive) {
        int w = 0;
        int h = 0;
        if (window_->drawable_size(&w, &h))
            start_.presentation->request_width(gba_netplay_view_width(launch_.view, w, h, launch_.view_policy.max_width));
    }

    // Polled on every pass, due or not; the pacer decides only whether a new tick may run.
    const int polled = match_->poll(pacer_.due(now));
    // A replayed tick (2) leaves the schedule alone, as it is not a new one. The clock is read
    // again because the poll itself took time since `now`.
    if (polled == 1) pacer_.ticked(GbaNetplayPacer::now_ns());
    if (match_->state() == GbaNetplayMatch::failed) {
        tell(false, match_->error());
        throw std::runtime_error(match_->error());
    }
    // A request or planned final tick the match reports by itself also counts as leaving, so the
    // next quit discards. With a frame limit set, it does not.
    if ((match_->requested() || match_->target() != 0) && boot_.frame_limit == 0) leaving_ = true;
    if (match_->state() == GbaNetplayMatch::ended) {
        std::string error;
        // Stored before the outcome is told, so a failed write reaches the finished hook as an
        // error and not as a clean end.
        if (!match_->store_checkpoint(start_.checkpoint_path.string(), &error)) throw std::runtime_error(error);
        std::printf("netplay agreed tick=%u bytes=%zu machine=%u\n", match_->checkpoint().tick,
                    match_->checkpoint().state.size(), local_machine());
        std::printf("netplay replay=%llu view=%u\n", static_cast<unsigned long long>(match_->replay_ticks()),
                    static_cast<u32>(launch_.view));
        std::printf("netplay saved pair=%s\n", start_.checkpoint_path.string().c_str());
        std::fflush(stdout);
        tell(leaving_, leaving_ ? "" : "the other player left the match");
        linger();
        return false;
    }
    update_title();
    GbaNetplayOutput output;
    if (match_->take_output(output)) present_output(output);
    // A silent connection may bring no new output, so the last picture is shown again every 200 ms
    // to let the hook update its waiting time.
    if (match_->connection().code == GbaNetplayConnectionStatus::silent && launch_.present_hook &&
        now - last_reconnect_present_ >= kReconnectPresentNs) {
        last_reconnect_present_ = now;
        present_again();
    }
    // Sleeps only when nothing was simulated, so replays and late ticks follow each other without
    // a pause.
    if (polled == 0) pacer_.idle();
    return true;
}

// Keeps polling for a second after the local agreement, without advancing, so the netplay session
// is still serviced while a peer finishes.
void NetplayRun::linger() {
    const s64 end = GbaNetplayPacer::now_ns() + kLingerNs;
    while (GbaNetplayPacer::now_ns() < end) {
        if (launch_.loop_hook) launch_.loop_hook();
        window_->pump();
        match_->poll(false);
        pacer_.idle();
    }
}

void NetplayRun::update_title() {
    const GbaNetplayConnectionStatus& status = match_->connection();
    std::string text;
    if (status.code == GbaNetplayConnectionStatus::silent) {
        // Rounds up to whole seconds: 4000 ms shows 4, 4001 ms shows 5, and 1 ms still shows 1.
        text = "Reconnecting " + gba_netplay_seat_names(status.mask) + " (" + std::to_string((status.ms_left + 999) / 1000) +
               "s)";
    } else if (match_->state() == GbaNetplayMatch::starting) {
        text = "Connecting";
    } else if (leaving_ || ((match_->requested() || match_->target() != 0) && boot_.frame_limit == 0)) {
        text = "Saving and leaving - close again to discard";
    } else {
        text = "Link cable - Player " + std::to_string(local_machine() + 1) + " - Shift+F1 save and leave";
    }
    const std::string title = title_base_ + " - " + text;
    if (title == title_) return;
    title_ = title;
    window_->set_title(title_.c_str());
}

// Without a usable size the frame keeps its default drawable fields.
void NetplayRun::fill_drawable(GbaNetplayPresentFrame& frame) {
    int w = 0;
    int h = 0;
    if (window_->drawable_size(&w, &h) && w >= 1 && h >= 1) {
        frame.drawable_width = w;
        frame.drawable_height = h;
    }
}

// The frame goes both ways: the hook reads the picture and fills in output. True means it supplied
// a picture of its own, which is then handed to the window. The bus is fetched anew each time
// because a rollback may have replaced the console.
bool NetplayRun::call_present_hook(GbaNetplayPresentFrame& frame) {
    fill_drawable(frame);
    frame.bus = local().bus.get();
    frame.close_pending = escape_deadline_ != 0;
    if (!launch_.present_hook || !launch_.present_hook(frame) || frame.output == nullptr) return false;
    window_->set_external_frame(frame.output, static_cast<unsigned>(frame.output_width),
                               static_cast<unsigned>(frame.output_height));
    return true;
}

void NetplayRun::present_output(const GbaNetplayOutput& output) {
    GbaNetplayPresentation& p = *start_.presentation;
    if (p.pixels() != nullptr) {
        const u32 logical = p.logical_width();
        if (!window_->set_surface_size(static_cast<int>(logical), 160))
            throw std::runtime_error("cannot resize netplay presentation surface");
        // Centres the 240-pixel screen and gives an odd spare pixel to the right: a width of 301
        // leaves 30 and 31. The width must be at least 240, as the subtraction is unsigned.
        const u32 left = (logical - 240) / 2;
        window_->set_view_margins(left, logical - 240 - left, 0, 0);
        GbaNetplayPresentFrame frame;
        frame.pixels = p.pixels();
        frame.width = p.width();
        frame.height = p.height();
        frame.tick = output.tick;
        frame.script_end = script_ ? script_->end() : 0;
        const bool game = call_present_hook(frame);
        window_->present(p.pixels(), p.width(), p.height());
        ++presented_;
        // The count is raised first, so the first dump is number 60 and the next 120.
        if (!dump_prefix_.empty() && presented_ % kDumpEvery == 0)
            gba_write_netplay_dump(dump_prefix_, presented_, p.pixels(), p.width(), p.height(),
                                   game ? frame.output : nullptr, static_cast<u32>(frame.output_width),
                                   static_cast<u32>(frame.output_height), *start_.session);
    }
    // Reached even when there is no picture yet, so sound is not lost. The blocks lie end to end
    // in samples: counts of 800 and 400 start at 0 and 800.
    u64 offset = 0;
    for (const GbaNetplayOutput::AudioBlock& block : output.blocks) {
        window_->push_audio_block(output.samples.data() + offset, block.count, block.key);
        offset += block.count;
    }
}

// Redraws the last picture without a new output, so the tick comes from the host. It does not
// raise presented_, which keeps dump numbers tied to real outputs.
void NetplayRun::present_again() {
    GbaNetplayPresentation& p = *start_.presentation;
    if (p.pixels() == nullptr) return;
    GbaNetplayPresentFrame frame;
    frame.pixels = p.pixels();
    frame.width = p.width();
    frame.height = p.height();
    frame.tick = match_->host().sim_tick();
    frame.script_end = script_ ? script_->end() : 0;
    frame.seconds_waiting = static_cast<s32>((match_->connection().ms_left + 999) / 1000);
    call_present_hook(frame);
    window_->present(p.pixels(), p.width(), p.height());
}

}  // namespace

int run_gba_netplay(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
    // A local object, so an exception from run() still tears down the match and window in order.
    NetplayRun run(launch, boot);
    return run.run();
}

}  // namespace vantle
