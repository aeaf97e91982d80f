// The mod-state catalog, format 1, little-endian:
//   u32 format | u32 provider count | per provider in registration order:
//   u16 id length | id | u32 schema version | u32 payload length | payload
#include "debug/mod_state_registry.h"

#include <cstring>

namespace vantle::debug {

namespace {

// Keeps an ordered list of providers and turns their state into one catalog and back. Registration
// fills the list until a save or preflight closes it. serialize walks the list to write one record
// per provider, and parse_catalog walks the same list against the bytes, so position, id and
// schema version must agree. Preflight and restore share that parser and differ in which provider
// callback it runs.
void fail(std::string* error, const char* message) {
    if (error) *error = message;
}

// Punctuation is refused only at index 0: "a-b" passes, while "-ab" and the upper-case "Ab" fail.
bool valid_id(const char* id) {
    if (id == nullptr) return false;
    const std::size_t length = std::strlen(id);
    if (length == 0 || length > ModStateRegistry::kMaxIdLength) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = id[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '-' && c != '.' && c != '_'))) return false;
    }
    return true;
}

}  // namespace

bool ModStateRegistry::register_provider(const ModStateProvider& provider, std::string* error) {
    if (closed_) {
        fail(error, "mod state: registration is closed after first snapshot");
        return false;
    }
    if (entries_.size() >= kMaxProviders) {
        fail(error, "mod state: provider limit reached");
        return false;
    }
    if (!valid_id(provider.id) || !provider.write_payload || !provider.check_payload || !provider.apply_payload) {
        fail(error, "mod state: invalid provider registration");
        return false;
    }
    for (const Entry& entry : entries_) {
        if (entry.id == provider.id) {
            fail(error, "mod state: duplicate provider id");
            return false;
        }
    }
    // The entry gets its own copy of the id, which serialize and parse_catalog use instead of the
    // caller's pointer.
    entries_.push_back({provider, provider.id});
    return true;
}

bool ModStateRegistry::serialize(SnapshotWriter& writer, std::string* error) const {
    // Closed before any callback runs, so a provider cannot grow entries_ while the loop walks it.
    // It stays closed even when the save is refused.
    closed_ = true;
    writer.u32(kCatalogFormat);
    writer.u32(static_cast<std::uint32_t>(entries_.size()));
    for (const Entry& entry : entries_) {
        // A separate writer makes the payload's length known before the record starts. A
        // 3-character id with a 5-byte payload takes 2 + 3 + 4 + 4 + 5 = 18 bytes. On a refusal,
        // writer already holds the earlier records.
        SnapshotWriter payload;
        if (!entry.provider.write_payload(entry.provider.user, payload, error)) return false;
        if (payload.data.size() > kMaxPayload) {
            fail(error, "mod state: provider payload too large");
            return false;
        }
        writer.u16(static_cast<std::uint16_t>(entry.id.size()));
        writer.bytes(entry.id.data(), entry.id.size());
        writer.u32(entry.provider.schema_version);
        writer.u32(static_cast<std::uint32_t>(payload.data.size()));
        writer.bytes(payload.data.data(), payload.data.size());
    }
    return true;
}

bool ModStateRegistry::preflight(SnapshotReader& reader, std::string* error) const {
    closed_ = true;
    return parse_catalog(*this, reader, true, false, error);
}

// Runs no check_payload, so the same bytes must have passed preflight first.
bool ModStateRegistry::restore(SnapshotReader& reader, std::string* error) const {
    return parse_catalog(*this, reader, false, true, error);
}

bool parse_catalog(const ModStateRegistry& registry, SnapshotReader& reader, bool preflight_mode, bool apply_mode,
                   std::string* error) {
    const auto& entries = registry.entries();
    const std::uint32_t format = reader.u32();
    const std::uint32_t count = reader.u32();
    if (!reader.ok || format != ModStateRegistry::kCatalogFormat || count != entries.size()) {
        fail(error, "mod state: catalog format or provider count mismatch");
        return false;
    }
    for (const ModStateRegistry::Entry& entry : entries) {
        const std::uint16_t id_length = reader.u16();
        if (!reader.ok || id_length > ModStateRegistry::kMaxIdLength || reader.remaining() < id_length) {
            fail(error, "mod state: invalid provider id in snapshot");
            return false;
        }
        std::string id(id_length, '\0');
        reader.bytes(id.data(), id_length);
        const std::uint32_t schema = reader.u32();
        const std::uint32_t length = reader.u32();
        if (!reader.ok || length > ModStateRegistry::kMaxPayload || reader.remaining() < length) {
            fail(error, "mod state: invalid provider payload length");
            return false;
        }
        // Records are matched by position, so the same providers registered in another order are
        // refused. A zero id length gets past the bound above but fails here, since no registered
        // id is empty.
        if (id != entry.id || schema != entry.provider.schema_version) {
            fail(error, "mod state: provider catalog/schema mismatch");
            return false;
        }
        // The provider reads a copy of its own: it never sees the container's bytes.
        const std::vector<std::uint8_t> copy(reader.cur, reader.cur + length);
        reader.cur += length;
        SnapshotReader payload(copy.data(), copy.size());
        bool accepted = true;
        if (preflight_mode) accepted = entry.provider.check_payload(entry.provider.user, payload, error);
        if (apply_mode) entry.provider.apply_payload(entry.provider.user, payload);
        // The payload must be used up exactly: a provider that reads 8 of 12 bytes leaves 4 and is
        // refused. In apply mode the provider has already taken the state by then.
        accepted = accepted && payload.ok && payload.remaining() == 0;
        if (!accepted) {
            if (error && error->empty()) *error = "mod state: provider payload rejected";
            return false;
        }
    }
    if (!reader.ok || reader.remaining() != 0) {
        fail(error, "mod state: trailing data in MODS section");
        return false;
    }
    return true;
}

ModStateRegistry& global_mod_state_registry() {
    // Built on the first call, so providers registered during static initialization of other
    // source files find it ready.
    static ModStateRegistry registry;
    return registry;
}

bool register_mod_state_provider(const ModStateProvider& provider, std::string* error) {
    return global_mod_state_registry().register_provider(provider, error);
}

}  // namespace vantle::debug
