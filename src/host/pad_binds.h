// Gamepad binding profiles: for each described binding set, file-wide default bindings and up to
// 16 controller profiles (keyed by joystick GUID text), mirrored in an INI file ("input.ini" by
// default) that is read on demand, repaired and rewritten after every change. Binding texts are
// SDL game-controller names: a button ("a", "dpup"), an axis half ("leftx-", "righttrigger+"),
// or empty (unbound). Window thread only; the stores are fixed records in static storage.
#pragma once

#include <array>

#include "common/types.h"

#define RUI_PAD_MAX_STORES 4
#define RUI_PAD_MAX_KEYS 24
#define RUI_PAD_MAX_MAPS 16

struct RuiPadSpec {
    const char* const* key_names;         // lower case; at most the first 24 are used
    const char* const* default_bindings;  // an entry may be null (empty)
    s32 key_count;                        // negative: none
    s32 cardinal_count;                   // d-pad keys, from first_cardinal
    s32 default_deadzone;                 // percent
    s32 name_width;                       // key column width in the file; 0 or less: automatic
    const char* header;                   // written atop a file with no other content
    const char* const* required_lines;    // null-terminated prefixes; a file with none is rewritten
    s32 first_cardinal;
};

using RuiPadBinding = std::array<char, 48>;

struct RuiPadMap {
    char key[40];
    char name[64];
    s32 name_custom;
    s32 deadzone;
    RuiPadBinding bindings[RUI_PAD_MAX_KEYS];
    s32 used;
};

struct RuiPadStore {
    const RuiPadSpec* spec;
    RuiPadBinding file_bindings[RUI_PAD_MAX_KEYS];
    RuiPadMap maps[RUI_PAD_MAX_MAPS];
    s32 initialised;
    char path[1024];
};

// The game's binding set: 20 keys ("up".."select", then "up_alt".."select_alt"), the d-pad first.
extern const RuiPadSpec kRuiGbaPadSpec;
extern const char* const kRuiGbaPadKeys[20];
extern const char* const kRuiGbaPadDefaults[20];
// KEYINPUT bit driven by key index mod 10.
extern const int kRuiGbaKeyBits[10];

// Every operation takes the binding set and the file path first (null: "input.ini").
void rui_pad_binds_init(const RuiPadSpec* spec, const char* path);
void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* key, const char* name, int deadzone);
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* key, const char* name,
                                bool custom, int deadzone);
void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* key, const char* name);
void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* key);
// kind 1: button code; kind 2: axis code with the sign's half; anything else clears the binding.
void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* key, int index, int kind, int code,
                       int sign);
void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* key);
int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path);
bool rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int index, char* key, int key_size, char* name,
                            int name_size);
void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* key, char* buffer, int size);
bool rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* key);
int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* key);
// The binding used for key index: the profile's, else the file-wide one, else the default, else
// "(unbound)".
void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* key, int index, char* buffer, int size);
// The directory part of path (through its last "/" or "\") followed by file_name.
void rui_pad_binds_sibling_path(const char* path, const char* file_name, char* buffer, int size);

// Releases every store (tests only: each case starts from a fresh process state).
void rui_pad_binds_reset_for_tests();
