// Execution control, registers and counters, break address, symbols, the dispatch-miss report
// and the state and fingerprint files. ping, quit, continue/resume, pause and run_status run on
// the server's thread; everything that reads or writes the console is handed to with_console.
// The step and state callbacks hand their work over themselves and are called outside it.
#include "debug/debug_paths.h"
#include "debug/tcp_debug_commands.h"
#include "gba/bus.h"

namespace vantle::debug::commands {

namespace {

// Larger requests are refused, not cut down, so a client never gets fewer frames than it asked for
// because of this limit. Exactly 1,000,000 is accepted.
constexpr u64 kMaxRunFrames = 1'000'000;
constexpr char kOutsideWorkingDirectory[] = "path outside the working directory";

// Registers are named by number, so with a count of 16 the program counter appears as r15.
void add_registers(std::string& reply, const Context& context, unsigned count) {
    for (unsigned r = 0; r < count; ++r) add(reply, "r" + std::to_string(r), guest_register(context, r));
    add(reply, "cpsr", guest_cpsr(context));
}

// The counters are optional pointers. A missing one reads as 0, which a client cannot tell from a
// counter that is still at zero.
u64 value_of(const u64* counter) { return counter != nullptr ? *counter : 0; }

// The path argument of the file commands: present, non-empty and inside the working directory.
bool file_path(Request& request, PathUse use, std::string& path) {
    // On failure the error is already in the reply, so the callers simply return. A path that is
    // present but empty is reported as missing.
    if (!extract_string(request.line, "\"path\"", path) || path.empty()) {
        emit_error(request.reply, "missing path");
        return false;
    }
    if (!path_inside_working_directory(path, use)) {
        emit_error(request.reply, kOutsideWorkingDirectory);
        return false;
    }
    return true;
}

// Writes a name and its offset. Without a symbol the name is a JSON null and the offset is forced
// to 0, so that nothing a failed lookup may have left in it reaches the client.
void add_symbol(std::string& reply, std::string_view name_key, std::string_view offset_key, const char* name,
                u32 offset) {
    add_key(reply, name_key);
    if (name != nullptr) {
        append_json_string(reply, name);
    } else {
        reply += "null";
        offset = 0;
    }
    add(reply, offset_key, offset);
}

}  // namespace

// A fixed reply that needs no console, so it can answer while the console is busy.
void ping(Request& request) { request.reply = "{\"ok\":true,\"who\":\"vantle_native\"}"; }

// The callback and the count are checked before anything changes. The optional keys are set once
// before the first frame and are not put back afterwards.
void run_frames(Request& request) {
    const Context& context = request.context;
    if (!context.step) return emit_error(request.reply, "step callback not wired");
    u64 n = 0;
    if (!extract_uint(request.line, "\"n\"", n)) return emit_error(request.reply, "missing n");
    if (n > kMaxRunFrames) return emit_error(request.reply, "n too large");
    u64 keys = 0;
    if (extract_uint(request.line, "\"keyinput\"", keys)) {
        if (context.bus == nullptr) return emit_error(request.reply, "bus unavailable");
        // The mask keeps the ten button bits of the key register, so 0xFFFF is stored as 0x3FF.
        if (!on_console(request, [&] { context.bus->io.set_keyinput(static_cast<u16>(keys & 0x3FF)); })) return;
    }
    // Counts the steps that succeeded and stops at the first failure. If n is 10 and the fourth
    // step fails, the reply has ok false and frames 3. With n 0 no step is made and the reply is
    // ok.
    u64 frames = 0;
    while (frames < n && context.step()) ++frames;
    u64 now = 0;
    // The frame number needs its own hand-over after the steps. If this one fails the reply is an
    // error, although the frames have already run.
    if (!on_console(request, [&] { now = frame_number(context); })) return;
    request.reply = frames == n ? "{\"ok\":true" : "{\"ok\":false";
    add(request.reply, "frames", frames);
    add(request.reply, "frame", now);
    request.reply.push_back('}');
}

void frame(Request& request) {
    u64 now = 0;
    if (!on_console(request, [&] { now = frame_number(request.context); })) return;
    begin_ok(request.reply);
    add(request.reply, "frame", now);
    request.reply.push_back('}');
}

// Unlike step(), this callback runs inside the hand-over, so the registers and counters are read
// before the console can be used for anything else. They are reported even when the step failed.
void step_inst(Request& request) {
    const Context& context = request.context;
    if (!context.step_inst) return emit_error(request.reply, "step_inst callback not wired");
    std::string reply;
    if (!on_console(request, [&] {
            const bool ok = context.step_inst();
            reply = ok ? "{\"ok\":true" : "{\"ok\":false";
            add(reply, "pc", guest_register(context, 15));
            add(reply, "frame", frame_number(context));
            add(reply, "cycles", context.last_step_cycles != nullptr ? *context.last_step_cycles : 0);
            add(reply, "cycles_elapsed", value_of(context.cycles_elapsed));
            // Stops at r14 because r15 has already been written as `pc`.
            for (unsigned r = 0; r < 15; ++r) add(reply, "r" + std::to_string(r), guest_register(context, r));
            add(reply, "cpsr", guest_cpsr(context));
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

void step(Request& request) {
    const Context& context = request.context;
    if (!context.step) return emit_error(request.reply, "step callback not wired");
    // The result is kept until the frame number has been read, because on_console may still
    // replace the reply with an error.
    const bool ok = context.step();
    u64 now = 0;
    if (!on_console(request, [&] { now = frame_number(context); })) return;
    request.reply = ok ? "{\"ok\":true" : "{\"ok\":false";
    add(request.reply, "frame", now);
    request.reply.push_back('}');
}

// Replies `running` even when no resume callback is wired.
void resume(Request& request) {
    if (request.context.resume) request.context.resume();
    request.reply = "{\"ok\":true,\"run\":\"running\"}";
}

// Pauses first and asks for the status second, so the reply describes the state after the pause.
// The fixed text is used only when there is no status callback.
void pause(Request& request) {
    if (request.context.pause) request.context.pause();
    request.reply = request.context.run_status ? request.context.run_status() : "{\"ok\":true,\"run\":\"paused\"}";
}

void run_status(Request& request) {
    if (!request.context.run_status) return emit_error(request.reply, "no run_status");
    request.reply = request.context.run_status();
}

// Only raises the caller's flag and fills in the reply; nothing is shut down here.
void quit(Request& request) {
    request.quit = true;
    request.reply = "{\"ok\":true,\"bye\":true}";
}

// The new keys stay in place until they are set again here or by a run_frames request that carries
// `keyinput`.
void set_keyinput(Request& request) {
    u64 value = 0;
    if (!extract_uint(request.line, "\"value\"", value)) return emit_error(request.reply, "missing value");
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    if (!on_console(request, [&] { bus->io.set_keyinput(static_cast<u16>(value & 0x3FF)); })) return;
    request.reply = "{\"ok\":true}";
}

void set_break_pc(Request& request) {
    u64 value = 0;
    if (!extract_uint(request.line, "\"value\"", value)) return emit_error(request.reply, "missing value");
    if (!on_console(request, [&] {
            // The address is stored before the refresh so that the refresh sees the new value, and
            // both happen in one hand-over so that the console does not run between them.
            g_runtime_break_pc = static_cast<u32>(value);
            runtime_refresh_region_floor();
        })) return;
    request.reply = "{\"ok\":true}";
}

void symbol(Request& request) {
    u64 address = 0;
    if (!extract_uint(request.line, "\"addr\"", address)) return emit_error(request.reply, "missing addr");
    const u32 pc = static_cast<u32>(address);
    std::string reply;
    if (!on_console(request, [&] {
            u32 offset = 0;
            u32 data_offset = 0;
            // The two lookups are independent, so an address may have a code name, a data name,
            // both or neither. Finding neither is still an ok reply, with both names null.
            const char* name = gba_symbol_lookup(pc, &offset);
            const char* data_name = gba_data_symbol_lookup(pc, &data_offset);
            begin_ok(reply);
            add(reply, "addr", pc);
            add_symbol(reply, "name", "offset", name, offset);
            add_symbol(reply, "data_name", "data_offset", data_name, data_offset);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Refuses when the context has no registers to read, so that a client is not sent made-up values.
void registers(Request& request) {
    const Context& context = request.context;
    if (!has_registers(context)) return emit_error(request.reply, "cpu unavailable");
    std::string reply;
    if (!on_console(request, [&] {
            begin_ok(reply);
            add_registers(reply, context, 16);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Has no precondition on the context: counters that are not wired are reported as 0 through
// value_of.
void counters(Request& request) {
    const Context& context = request.context;
    std::string reply;
    if (!on_console(request, [&] {
            begin_ok(reply);
            add(reply, "steps", value_of(context.steps));
            add(reply, "irq_entries", value_of(context.irq_entries));
            add(reply, "swi_entries", value_of(context.swi_entries));
            add(reply, "halt_steps", value_of(context.halt_steps));
            add(reply, "vblank_irqs_raised", value_of(context.vblank_irqs_raised));
            add(reply, "cycles_elapsed", value_of(context.cycles_elapsed));
            add(reply, "last_step_cycles", context.last_step_cycles != nullptr ? *context.last_step_cycles : 0);
            add(reply, "sync_frames", value_of(context.sync_frames));
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// The callback's text becomes the whole reply, so it must already be a complete JSON object.
void misses(Request& request) {
    if (!request.context.misses_query) return emit_error(request.reply, "misses_query callback not wired");
    std::string text;
    if (!on_console(request, [&] { text = request.context.misses_query(); })) return;
    request.reply = std::move(text);
}

void savestate_save(Request& request) {
    if (!request.context.savestate_save) return emit_error(request.reply, "savestate_save callback not wired");
    std::string path;
    if (!file_path(request, PathUse::write, path)) return;
    std::string error;
    // Called outside on_console because the callback hands its own work over. An empty error text
    // is replaced by a general one, so a failure always carries a message.
    if (!request.context.savestate_save(path, error)) {
        return emit_error(request.reply, error.empty() ? "savestate_save failed" : error);
    }
    begin_ok(request.reply);
    add_key(request.reply, "saved");
    append_json_string(request.reply, path);
    request.reply.push_back('}');
}

void fp_save(Request& request) {
    if (!request.context.fp_save) {
        return emit_error(request.reply, "fp_save callback not wired (insn fingerprinting unavailable)");
    }
    std::string path;
    if (!file_path(request, PathUse::write, path)) return;
    u32 count = 0;
    // Here the callback is run inside the hand-over, unlike the savestate callbacks. Its result is
    // only reported as `count`; a count of 0 is not treated as a failure.
    if (!on_console(request, [&] { count = request.context.fp_save(path); })) return;
    begin_ok(request.reply);
    add(request.reply, "count", count);
    request.reply.push_back('}');
}

void savestate_load(Request& request) {
    const Context& context = request.context;
    if (!context.savestate_load) return emit_error(request.reply, "savestate_load callback not wired");
    std::string path;
    if (!file_path(request, PathUse::read, path)) return;
    std::string error;
    if (!context.savestate_load(path, error)) {
        return emit_error(request.reply, error.empty() ? "savestate_load failed" : error);
    }
    u32 pc = 0;
    u64 now = 0;
    // The program counter and frame number are read together after the load, so they come from the
    // console as it stands then. If this hand-over fails the reply is an error even though the
    // state has been loaded.
    if (!on_console(request, [&] {
            pc = guest_register(context, 15);
            now = frame_number(context);
        })) {
        return;
    }
    begin_ok(request.reply);
    add(request.reply, "pc", pc);
    add(request.reply, "frame", now);
    request.reply.push_back('}');
}

}  // namespace vantle::debug::commands
