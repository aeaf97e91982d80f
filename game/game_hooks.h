// The small ways the game layer changes what the game does: the link-port interrupt routed to
// the game's link routine, one game routine made to return at once, the affine-layer
// predicate, and the game's debug commands ahead of the debug server's own.
#pragma once

#include <cstddef>

#include "common/types.h"
#include "runtime/runtime.h"

namespace qel {

// Whether the static registrations of the two plug-in groups succeeded.
extern bool g_link_irq_registered;
extern bool g_mp_event_registered;

int serial_match_hook(u32 pc, int thumb, ArmCpuState* cpu);
int serial_handler_hook(u32 pc, int thumb, ArmCpuState* cpu);
int no_rampage_hook(u32 pc, int thumb, ArmCpuState* cpu);
bool ground_layer_is_affine(int background, int scanline);

using ReplyFunction = void (*)(void* context, const char* text, size_t length);
using CommandHandler = int (*)(const char* request, ReplyFunction reply, void* context);

// Where the game's debug commands go; tests replace entries.
struct DebugCommandChain {
    void (*buttons)(int buttons, int frames);
    void (*cycle)(int direction);
    CommandHandler online;
    CommandHandler menu;
    CommandHandler scene;
};
DebugCommandChain& debug_command_chain();

int debug_tcp_command(const char* request, ReplyFunction reply, void* context);

// The integer after the first ':' following `key` (with its quotes) in a debug request, read
// with automatic base (0x hexadecimal, leading 0 octal); `fallback` without key or ':'.
int request_integer(const char* request, const char* key, int fallback);

}  // namespace qel
