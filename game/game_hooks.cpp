/*
 * Steers the emulated ARM code by rewriting its registers at chosen routine entries, and routes
 * the game's debug commands. The two link hooks work as a pair: serial_match_hook restarts the
 * dispatcher with R12 set to 8, and serial_handler_hook acts only when it finds that mark.
 * Registration runs during static initialisation and its results are kept in two flags. A hook
 * returns 1 after redirecting R15, or 0 to leave the routine alone.
 */
#include "game_hooks.h"

#include <cstdlib>
#include <cstring>

#include "code_points.h"
#include "gba/bus.h"
#include "online_layer.h"
#include "pc_controls.h"
#include "runtime/runtime_internal.h"
#include "scene/city/city.h"

namespace qel {
namespace {

constexpr u32 kRampageFlag = 0x02000D08;

bool register_link_irq() {
    if (gba_mod_register_function_entry_plugin("qel.link_irq", kDispatcher, 0, serial_match_hook) != 1) return false;
    return gba_mod_register_function_entry_plugin("qel.link_irq", kHandler, 1, serial_handler_hook) == 1;
}

void reply_ok(ReplyFunction reply, void* context) {
    static constexpr char kOk[] = "{\"ok\":true}";
    reply(context, kOk, sizeof kOk - 1);
}

}  // namespace

bool g_link_irq_registered = register_link_irq();
bool g_mp_event_registered = gba_mod_register_function_entry_plugin("qel.mp_events", kRampage, 1, no_rampage_hook) == 1;

// Bit 0x80 is tested before 0x40, so R1 = 0xC0 with R0 = 0 restarts the dispatcher with R0 = 0x80.
int serial_match_hook(u32, int, ArmCpuState* cpu) {
    u32 value = 0;
    if ((cpu->R[1] & 0x80) != 0) {
        if (cpu->R[0] != 0) return 0;
        value = 0x80;
    } else if ((cpu->R[1] & 0x40) != 0) {
        if (cpu->R[0] != 0) return 0;
        value = 0x40;
    } else {
        return 0;
    }
    const u32 pc = cpu->R[15] & ~1u;
    if (pc != kDispatcher && pc != kDispatcherCopy) return 0;
    // The dispatcher starts again with the serial (or timer 3) bit chosen; R0 is then set and
    // the hook declines.
    cpu->R[0] = value;
    cpu->R[12] = 8;
    cpu->R[15] = pc;
    return 1;
}

int serial_handler_hook(u32, int, ArmCpuState* cpu) {
    const u32 back = cpu->R[14] & ~1u;
    // R14 stays as it is, so the link routine gets the handler's own return address, which must be
    // one of these two.
    if (cpu->R[12] != 8 || cpu->R[1] != 0x02000178 || (back != 0x080001F0 && back != 0x020005BC)) return 0;
    cpu->R[15] = kLinkRoutine;
    return 1;
}

int no_rampage_hook(u32, int, ArmCpuState* cpu) {
    const gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr) return 0;
    const u32 at = kRampageFlag - 0x02000000u;
    // The flag is a little-endian halfword at ewram offset 0xD08; while it is 0 the routine runs
    // as usual.
    if ((bus->ewram[at] | bus->ewram[at + 1] << 8) == 0) return 0;
    const u32 target = cpu->R[14] & ~1u;
    runtime_call_should_return(target);
    cpu->R[0] = 0;
    cpu->R[15] = target;
    return 1;
}

bool ground_layer_is_affine(int background, int) { return background == 2; }

int request_integer(const char* request, const char* key, int fallback) {
    const char* at = std::strstr(request, key);
    if (at == nullptr) return fallback;
    const char* colon = std::strchr(at + std::strlen(key), ':');
    if (colon == nullptr) return fallback;
    // With no number after the colon strtol gives 0, not the fallback; a value of 0x10 gives 16.
    return static_cast<int>(std::strtol(colon + 1, nullptr, 0));
}

DebugCommandChain& debug_command_chain() {
    // The last three entries share one type, so swapping them still compiles but changes which
    // handler is asked first.
    static DebugCommandChain chain{qel_pc_controls_debug_buttons, qel_pc_controls_debug_cycle, qel_online_tcp_command,
                                   qel_menu_tcp_command, qelscene::qel_debug_tcp_command};
    return chain;
}

int debug_tcp_command(const char* request, ReplyFunction reply, void* context) {
    const DebugCommandChain& chain = debug_command_chain();
    if (std::strstr(request, "\"qel_keys\"") != nullptr) {
        // buttons and cycle are called without a null test, so a replaced table must fill both;
        // the three handlers may be null.
        chain.buttons(request_integer(request, "\"buttons\"", 0), request_integer(request, "\"frames\"", 1));
        reply_ok(reply, context);
        return 1;
    }
    if (std::strstr(request, "\"qel_cycle\"") != nullptr) {
        chain.cycle(request_integer(request, "\"dir\"", 1));
        reply_ok(reply, context);
        return 1;
    }
    for (const CommandHandler handler : {chain.online, chain.menu, chain.scene})
        if (handler != nullptr && handler(request, reply, context) != 0) return 1;
    return 0;
}

}  // namespace qel
