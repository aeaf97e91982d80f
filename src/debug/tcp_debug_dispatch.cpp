// Command recognition: a command is named by its quoted name anywhere in the line, tested in a
// fixed order where the first one found wins, so a longer name that contains a shorter one
// comes first. Also the helpers every command file shares.
#include <algorithm>

#include "armv4t/cpu_state.h"
#include "debug/tcp_debug_commands.h"
#include "gba/ppu.h"

namespace vantle::debug {

namespace commands {

// Runs work through the context's with_console callback, or directly when there is none. On false
// the error is already in request.reply, so a caller must return without touching it; that is why
// the readers build their answer in a local string and move it over only after true.
bool on_console(Request& request, const std::function<void()>& work) {
    if (!request.context.with_console) {
        work();
        return true;
    }
    std::string error;
    if (request.context.with_console(work, error)) return true;
    emit_error(request.reply, error.empty() ? "console unavailable" : error);
    return false;
}

// sync_frames wins over the PPU's own counter when both are set. With neither the result is 0,
// which a caller cannot tell from a real frame 0.
u64 frame_number(const Context& context) {
    if (context.sync_frames != nullptr) return *context.sync_frames;
    if (context.ppu != nullptr) return context.ppu->frame_counter;
    return 0;
}

bool has_registers(const Context& context) { return context.cpu != nullptr || context.interp_cpu != nullptr; }

// The index reaches R unchecked, so the caller must keep it in range. A result of 0 can also mean
// that no CPU is attached; has_registers tells the two apart.
u32 guest_register(const Context& context, unsigned index) {
    if (context.cpu != nullptr) return context.cpu->R[index];
    if (context.interp_cpu != nullptr) return context.interp_cpu->R[index];
    return 0;
}

// The first CPU already holds the status word as one value, while the interpreter's form has to be
// packed into one first.
u32 guest_cpsr(const Context& context) {
    if (context.cpu != nullptr) return context.cpu->cpsr;
    if (context.interp_cpu != nullptr) return armv4t::pack_cpsr(context.interp_cpu->cpsr);
    return 0;
}

// Writes the comma first, so the object must already hold a member. The key is not escaped and
// must be plain text; the caller appends the value next.
void add_key(std::string& reply, std::string_view key) {
    reply += ",\"";
    reply += key;
    reply += "\":";
}

void add(std::string& reply, std::string_view key, u64 value) {
    add_key(reply, key);
    reply += std::to_string(value);
}

// Kept apart from add because a negative value converted to u64 would print as a huge number: -1
// would become 18446744073709551615.
void add_signed(std::string& reply, std::string_view key, s64 value) {
    add_key(reply, key);
    reply += std::to_string(value);
}

void add_bool(std::string& reply, std::string_view key, bool value) {
    add_key(reply, key);
    reply += value ? "true" : "false";
}

// Tries the keys in the order given and takes the first that has a number after it; a key without
// digits is passed over. The fallback is capped too: with a maximum of 100, a request for 5000
// gives 100, and so does a fallback of 200.
u64 count_argument(std::string_view line, std::initializer_list<std::string_view> keys, u64 fallback, u64 maximum) {
    for (const std::string_view key : keys) {
        u64 value = 0;
        if (extract_uint(line, key, value)) return std::min(value, maximum);
    }
    return std::min(fallback, maximum);
}

}  // namespace commands

namespace {

using commands::Handler;

// The name keeps its quotes, so the search for "step" does not hit inside "step_inst".
struct Command {
    std::string_view quoted_name;
    Handler handler;
};

// The recognition order. "frame" is handled before this table (it has its own condition).
constexpr Command kCommands[] = {
    {"\"step_inst\"", commands::step_inst},
    {"\"step\"", commands::step},
    {"\"step_to_vblank\"", commands::step},
    {"\"continue\"", commands::resume},
    {"\"resume\"", commands::resume},
    {"\"pause\"", commands::pause},
    {"\"run_status\"", commands::run_status},
    {"\"read_oam\"", commands::read_oam},
    {"\"read_pal\"", commands::read_pal},
    {"\"read_vram\"", commands::read_vram},
    {"\"read_iwram\"", commands::read_iwram},
    {"\"read_rom\"", commands::read_rom},
    {"\"write_mem\"", commands::write_mem},
    {"\"read_ewram\"", commands::read_ewram},
    {"\"read_io\"", commands::read_io},
    {"\"matrix_state\"", commands::matrix_state},
    {"\"m4a_dump\"", commands::m4a_dump},
    {"\"m4a_detect\"", commands::m4a_detect},
    {"\"set_keyinput\"", commands::set_keyinput},
    {"\"set_break_pc\"", commands::set_break_pc},
    {"\"symbol\"", commands::symbol},
    {"\"ppu_state\"", commands::ppu_state},
    {"\"presentation_screenshot\"", commands::presentation_screenshot},
    {"\"screenshot\"", commands::screenshot},
    {"\"audio_samples\"", commands::audio_samples},
    {"\"audio_cap\"", commands::audio_cap},
    {"\"audio_state\"", commands::audio_state},
    {"\"audio_trace\"", commands::audio_trace},
    {"\"runtime_trace\"", commands::runtime_trace},
    {"\"cyc_anchor\"", commands::cyc_anchor},
    {"\"irq_cap\"", commands::irq_cap},
    {"\"mmio_cap\"", commands::mmio_cap},
    {"\"state_hash\"", commands::state_hash},
    {"\"registers\"", commands::registers},
    {"\"counters\"", commands::counters},
    {"\"misses\"", commands::misses},
    {"\"savestate_save\"", commands::savestate_save},
    {"\"fp_save\"", commands::fp_save},
    {"\"savestate_load\"", commands::savestate_load},
    {"\"quit\"", commands::quit},
};

bool contains(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

Handler recognise(std::string_view line) {
    // The one command that is also accepted as a bare word, without quotes.
    if (line == "ping" || contains(line, "\"ping\"")) return commands::ping;
    if (line.size() > 11 && contains(line, "\"run_frames\"")) return commands::run_frames;
    // Lines aimed at an emulator-side family ("emu_...") carry their own "frame" members.
    if (line.size() >= 7 && contains(line, "\"frame\"") && !contains(line, "\"emu_")) return commands::frame;
    // A line that holds two of these names goes to the earlier entry: with both "pause" and
    // "symbol" in it, pause runs.
    for (const Command& command : kCommands) {
        if (contains(line, command.quoted_name)) return command.handler;
    }
    return nullptr;
}

}  // namespace

void dispatch(const TcpDebugServer::Context& context, const std::string& line, std::string& reply, bool& quit,
              std::size_t reply_limit) {
    // The server's line loop reuses one string for its replies, so old text has to go before a
    // handler appends to it.
    reply.clear();
    commands::Request request{context, line, reply, quit, reply_limit};
    const Handler handler = recognise(line);
    if (handler == nullptr) {
        emit_error(reply, "unknown command");
        return;
    }
    handler(request);
    // Checked after the handler has run, so whatever the command did to the console stays done
    // although the client gets an error. A reply of exactly reply_limit bytes still passes.
    if (reply.size() > reply_limit) emit_error(reply, "reply too large");
}

}  // namespace vantle::debug
