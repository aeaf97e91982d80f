// Shared by the command files of the debug server: the request a handler answers, the
// hand-over of console work, the values several replies report, and the handlers themselves.
// Only the debug server's sources include it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/types.h"
#include "debug/tcp_debug_protocol.h"
#include "debug/tcp_debug_server.h"

namespace vantle::debug::commands {

using Context = TcpDebugServer::Context;

struct Request {
    const Context& context;
    const std::string& line;
    std::string& reply;
    bool& quit;
    std::size_t reply_limit;
};

using Handler = void (*)(Request&);

// Runs `work` through the Context's with_console (directly when it has none). False, with the
// reply set to the error, when the console could not be had; the work has not run then.
bool on_console(Request& request, const std::function<void()>& work);

// Frame number: the session's counter, else the picture unit's, else 0.
u64 frame_number(const Context& context);
bool has_registers(const Context& context);
u32 guest_register(const Context& context, unsigned index);
u32 guest_cpsr(const Context& context);

// Reply members: `,"key":value`.
void add(std::string& reply, std::string_view key, u64 value);
void add_signed(std::string& reply, std::string_view key, s64 value);
void add_bool(std::string& reply, std::string_view key, bool value);
void add_key(std::string& reply, std::string_view key);  // `,"key":`
inline void begin_ok(std::string& reply) { reply = "{\"ok\":true"; }

// The first count key present (in order), clamped to `maximum`; `fallback` when none is.
u64 count_argument(std::string_view line, std::initializer_list<std::string_view> keys, u64 fallback, u64 maximum);

// Execution control, registers, counters, symbols, misses, state files.
void ping(Request&);
void run_frames(Request&);
void frame(Request&);
void step_inst(Request&);
void step(Request&);
void resume(Request&);
void pause(Request&);
void run_status(Request&);
void quit(Request&);
void set_keyinput(Request&);
void set_break_pc(Request&);
void symbol(Request&);
void registers(Request&);
void counters(Request&);
void misses(Request&);
void savestate_save(Request&);
void fp_save(Request&);
void savestate_load(Request&);

// Memory, I/O registers, hashes, the cartridge page mapper.
void read_oam(Request&);
void read_pal(Request&);
void read_vram(Request&);
void read_iwram(Request&);
void read_rom(Request&);
void write_mem(Request&);
void read_ewram(Request&);
void read_io(Request&);
void matrix_state(Request&);
void state_hash(Request&);

// Pictures and display registers.
void ppu_state(Request&);
void screenshot(Request&);
void presentation_screenshot(Request&);

// Sound, traces and captures.
void m4a_dump(Request&);
void m4a_detect(Request&);
void audio_samples(Request&);
void audio_cap(Request&);
void audio_state(Request&);
void audio_trace(Request&);
void runtime_trace(Request&);
void cyc_anchor(Request&);
void irq_cap(Request&);
void mmio_cap(Request&);

}  // namespace vantle::debug::commands
