// The registry of mod-state providers: each provider's state travels in the "MODS" section of
// every save state, checked whole before a load applies anything and handed back after the
// console's own sections are in place.
//
// Registration closes for good the first time the registry writes or checks a section, so the
// providers, their order and their versions cannot change between a save and a later load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/snapshot_stream.h"

namespace vantle::debug {

struct ModStateProvider {
    const char* id = nullptr;  // 1-64 of [a-z0-9-._], first a letter or a digit
    std::uint32_t schema_version = 0;
    void* user = nullptr;
    // Appends the current state to an empty writer; false refuses the save.
    bool (*write_payload)(void* user, SnapshotWriter& writer, std::string* error) = nullptr;
    // Examines a saved payload without changing anything; true accepts it.
    bool (*check_payload)(void* user, SnapshotReader& reader, std::string* error) = nullptr;
    // Replaces the provider's state with a payload that passed its check.
    void (*apply_payload)(void* user, SnapshotReader& reader) = nullptr;
};

class ModStateRegistry {
public:
    static constexpr std::size_t kMaxProviders = 32;
    static constexpr std::size_t kMaxIdLength = 64;
    static constexpr std::uint32_t kMaxPayload = 4u << 20;
    static constexpr std::uint32_t kCatalogFormat = 1;

    struct Entry {
        ModStateProvider provider;
        std::string id;
    };

    bool register_provider(const ModStateProvider& provider, std::string* error);
    bool serialize(SnapshotWriter& writer, std::string* error) const;
    bool preflight(SnapshotReader& reader, std::string* error) const;
    bool restore(SnapshotReader& reader, std::string* error) const;

    const std::vector<Entry>& entries() const { return entries_; }
    bool closed() const { return closed_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
    mutable bool closed_ = false;
};

// One parser behind preflight (check each payload) and restore (apply each payload). A payload
// refused in apply mode returns false after earlier providers have applied theirs: the
// container then puts the whole machine back from the copy it kept.
bool parse_catalog(const ModStateRegistry& registry, SnapshotReader& reader, bool preflight_mode, bool apply_mode,
                   std::string* error);

ModStateRegistry& global_mod_state_registry();
bool register_mod_state_provider(const ModStateProvider& provider, std::string* error);

}  // namespace vantle::debug
