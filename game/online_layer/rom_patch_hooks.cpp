// The ONLINE entry: the image patch that adds it to the multiplayer menu and an in-game menu,
// and the three plug-ins that answer its text and turn choosing it into opening the menu.
#include "online_layer/rom_patch_hooks.h"

#include <cstring>

#include "gba/bus.h"
#include "image_words.h"
#include "online_layer.h"
#include "online_layer/menu.h"
#include "runtime/runtime_internal.h"

namespace qel::online {
namespace {

constexpr u64 kMinimumImage = 0x1000000;
constexpr std::size_t kOnlineText = 0xFD3000;
constexpr std::size_t kSixthEntry = 0x333024;
constexpr std::size_t kMultiplayerCount = 0x332D50;
constexpr std::size_t kRecords = 0x32C14C;
constexpr std::size_t kRecordBytes = 664;
constexpr int kRecordCount = 22;
constexpr u32 kMultiplayerMenu = 0x08332D4C;

u32 word_at(const u8* image, std::size_t offset) { return image_word(image, offset); }
void set_word(u8* image, std::size_t offset, u32 value) { set_image_word(image, offset, value); }

// An in-game menu entry the ONLINE action replaces: its fields as the game leaves them.
bool record_matches(const u8* record) {
    return word_at(record, 0x00) == 3 && word_at(record, 0x08) == 0x20 && word_at(record, 0x28) == 423 &&
           word_at(record, 0x48) == 8 && word_at(record, 0x68) == 0 && word_at(record, 0x6C) == 0xFFFFFFFF &&
           word_at(record, 0x7C) == 0;
}

int return_from_function(ArmCpuState* cpu) {
    const u32 target = cpu->R[14] & ~1u;
    runtime_call_should_return(target);
    cpu->R[15] = target;
    return 1;
}

bool register_plugins() {
    if (gba_mod_register_function_entry_plugin(kPluginName, kTextLookup, 1, string_hook) != 1) return false;
    if (gba_mod_register_function_entry_plugin(kPluginName, kLinkHandshake, 1, handshake_hook) != 1) return false;
    return gba_mod_register_function_entry_plugin(kPluginName, kOnlineAction, 1, hideout_hook) == 1;
}

}  // namespace

const bool g_hooks_registered = register_plugins();

bool prepare_rom(u8* image, u64 size) {
    if (size < kMinimumImage) return false;
    if (!all_zero(image + kOnlineText, 64)) return false;
    std::memcpy(image + kOnlineText, "ONLINE", 7);
    if (all_zero(image + kSixthEntry, 144) && word_at(image, kMultiplayerCount) == 5) {
        set_word(image, kSixthEntry + 4, kOnlineTextId);
        image[kSixthEntry + 12] = 5;
        set_word(image, kMultiplayerCount, 6);
    }
    for (int i = 0; i < kRecordCount; ++i) {
        u8* record = image + kRecords + kRecordBytes * static_cast<std::size_t>(i);
        if (!record_matches(record)) continue;
        set_word(record, 0x00, 4);
        set_word(record, 0x64, 2);
        set_word(record, 0x68, kOnlineTextId);
        set_word(record, 0x7C, kOnlineAction | 1);
    }
    return true;
}

int string_hook(u32, int, ArmCpuState* cpu) {
    if (cpu->R[0] != kOnlineTextId) return 0;
    cpu->R[0] = 0x08000000u + kOnlineText;
    return return_from_function(cpu);
}

int handshake_hook(u32, int, ArmCpuState* cpu) {
    const gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr) return 0;
    const u32 menu = word_at(bus->iwram, 0x7D80);
    const u32 chosen = static_cast<u32>(bus->iwram[0x7D78] | bus->iwram[0x7D79] << 8);
    if (menu != kMultiplayerMenu || chosen != 5) return 0;
    open_menu();
    cpu->R[0] = 0;
    return return_from_function(cpu);
}

int hideout_hook(u32, int, ArmCpuState* cpu) {
    // The game's interrupt dispatch calls this function too; only the patched action opens the menu.
    const u32 back = cpu->R[14] & ~1u;
    if (back == 0x080001F0 || back == 0x020005BC) return 0;
    open_menu();
    return 0;
}

}  // namespace qel::online

int qel_online_prepare_rom(u8* image, u64 length) { return qel::online::prepare_rom(image, length) ? 1 : 0; }
