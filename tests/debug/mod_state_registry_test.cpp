// The mod-state registry: registration rules, the MODS catalog a save writes and what a load
// refuses, and two providers carried through the container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/mod_state_registry.h"
#include "state_fixture.h"

namespace {

using state_test::Bytes;
using vantle::debug::ModStateProvider;
using vantle::debug::ModStateRegistry;
using vantle::debug::SnapshotReader;
using vantle::debug::SnapshotWriter;

// A provider whose state is a byte vector; `check_reads` bytes are consumed by its check
// (-1: the whole payload), and it can be told to refuse.
struct FakeMod {
    Bytes state;
    int check_reads = -1;
    int apply_reads = -1;  // for the next apply only
    bool refuse_write = false;
    // When set, the check refuses with this text before reading any payload.
    const char* check_message = nullptr;
    int applied = 0;
};

// A refusal leaves the error string alone, which lets a test see whether the registry fills in a
// message of its own.
bool fake_write(void* user, SnapshotWriter& w, std::string*) {
    auto* mod = static_cast<FakeMod*>(user);
    if (mod->refuse_write) return false;
    w.bytes(mod->state.data(), mod->state.size());
    return true;
}

// A negative count means everything left in the payload. A null target drops the bytes, which is
// how the check reads without changing the provider.
void consume(SnapshotReader& r, int reads, Bytes* into) {
    const std::size_t count = reads < 0 ? r.remaining() : static_cast<std::size_t>(reads);
    Bytes bytes(count);
    r.bytes(bytes.data(), count);
    if (into) *into = bytes;
}

// Returns true however many bytes it consumed, so it is left to the registry to notice a check
// that reads too few or too many.
bool fake_check(void* user, SnapshotReader& r, std::string* error) {
    auto* mod = static_cast<FakeMod*>(user);
    if (mod->check_message) {
        if (error) *error = mod->check_message;
        return false;
    }
    consume(r, mod->check_reads, nullptr);
    return true;
}

// Replaces the state with the bytes read, then sets apply_reads back to -1. A shortened read
// therefore spoils one apply only, and a put-back that follows reads the whole payload.
void fake_apply(void* user, SnapshotReader& r) {
    auto* mod = static_cast<FakeMod*>(user);
    consume(r, mod->apply_reads, &mod->state);
    mod->apply_reads = -1;
    ++mod->applied;
}

// The provider holds a plain pointer to the mod, so the mod must stay alive as long as the
// registry may call it.
ModStateProvider provider(const char* id, FakeMod* mod, std::uint32_t version = 1) {
    return {id, version, mod, fake_write, fake_check, fake_apply};
}

// Folds success and failure into one string, so that a test compares a single value and a wrong
// message counts as a failure.
std::string register_result(ModStateRegistry& registry, const ModStateProvider& p) {
    std::string error;
    return registry.register_provider(p, &error) ? "ok" : error;
}

// Identifiers have 1 to 64 characters and start with a lowercase letter or digit; dots, dashes and
// underscores are accepted after that. Uppercase letters and spaces are refused.
TEST(ModStateRegistry, RegistrationRules) {
    FakeMod mod;
    const std::string id64(64, 'a');
    const std::string id65(65, 'a');
    const struct {
        std::string id;
        const char* result;
    } ids[] = {
        {"a", "ok"}, {id64, "ok"}, {"9lives", "ok"}, {"my-mod.v2_x", "ok"},
        {id65, "mod state: invalid provider registration"}, {"Mod", "mod state: invalid provider registration"},
        {"-mod", "mod state: invalid provider registration"}, {".mod", "mod state: invalid provider registration"},
        {"_mod", "mod state: invalid provider registration"}, {"my mod", "mod state: invalid provider registration"},
        {"", "mod state: invalid provider registration"},
    };
    for (const auto& row : ids) {
        // Each row gets a new registry, so that no row can be refused as a duplicate or for
        // reaching the provider limit.
        ModStateRegistry registry;
        EXPECT_EQ(register_result(registry, provider(row.id.c_str(), &mod)), row.result) << row.id;
    }
    ModStateRegistry registry;
    EXPECT_EQ(register_result(registry, {nullptr, 1, &mod, fake_write, fake_check, fake_apply}),
              "mod state: invalid provider registration");
    EXPECT_EQ(register_result(registry, {"x", 1, &mod, fake_write, nullptr, fake_apply}),
              "mod state: invalid provider registration");
    // The user pointer may be null, because it is only handed back to the callbacks; the
    // identifier and the callbacks may not.
    EXPECT_EQ(register_result(registry, {"x", 1, nullptr, fake_write, fake_check, fake_apply}), "ok");
    EXPECT_EQ(register_result(registry, provider("x", &mod)), "mod state: duplicate provider id");
    // The id "x" is already taken, yet the answer is about the missing write callback: the
    // registration is validated before duplicates are looked for.
    EXPECT_EQ(register_result(registry, {"x", 1, &mod, nullptr, fake_check, fake_apply}),
              "mod state: invalid provider registration");

    // The identifier is copied: the caller's text need not outlive registration.
    std::string temporary = "short-lived";
    EXPECT_EQ(register_result(registry, provider(temporary.c_str(), &mod)), "ok");
    temporary.assign("overwritten");
    EXPECT_EQ(registry.entries().back().id, "short-lived");

    // Providers p0 to p31 fill the 32 places, so the next one is refused although its id is valid
    // and new.
    ModStateRegistry full;
    for (int i = 0; i < 32; ++i) {
        const std::string id = "p" + std::to_string(i);
        EXPECT_EQ(register_result(full, provider(id.c_str(), &mod)), "ok");
    }
    EXPECT_EQ(register_result(full, provider("p99", &mod)), "mod state: provider limit reached");
}

// The set of providers must not change once a snapshot has been written or checked against it.
// Both serialize() and preflight() close registration, while restore() alone leaves it open.
TEST(ModStateRegistry, SerializeAndPreflightCloseRegistrationRestoreDoesNot) {
    FakeMod mod;
    mod.refuse_write = true;
    ModStateRegistry failed_save;
    ASSERT_TRUE(failed_save.register_provider(provider("a", &mod), nullptr));
    SnapshotWriter w;
    std::string error = "untouched";
    EXPECT_FALSE(failed_save.serialize(w, &error));
    EXPECT_EQ(error, "untouched") << "a refusing provider's silence is kept";
    // The failed save has closed registration as well; success is not required.
    EXPECT_EQ(register_result(failed_save, provider("b", &mod)), "mod state: registration is closed after first snapshot");

    ModStateRegistry checked;
    // Two little-endian 32-bit numbers: catalog format 1, then a provider count of 0.
    const Bytes empty_catalog{1, 0, 0, 0, 0, 0, 0, 0};
    SnapshotReader r(empty_catalog.data(), empty_catalog.size());
    EXPECT_TRUE(checked.preflight(r, nullptr));
    EXPECT_TRUE(checked.closed());
    // The count says one provider but no entry follows. The mismatch with the empty registry is
    // reported before an entry is read.
    const Bytes one{1, 0, 0, 0, 1, 0, 0, 0};
    SnapshotReader r1(one.data(), one.size());
    ModStateRegistry empty;
    EXPECT_FALSE(empty.preflight(r1, &error));
    EXPECT_EQ(error, "mod state: catalog format or provider count mismatch");

    ModStateRegistry restored;
    SnapshotReader r2(empty_catalog.data(), empty_catalog.size());
    EXPECT_TRUE(restored.restore(r2, nullptr));
    EXPECT_FALSE(restored.closed());
}

// Serializing closes the registry, so all providers must be registered before this is called.
Bytes catalog_of(ModStateRegistry& registry) {
    SnapshotWriter w;
    EXPECT_TRUE(registry.serialize(w, nullptr));
    return w.data;
}

// Gives the reader a fresh start on each call, so one catalog can be checked many times.
std::string preflight_result(const ModStateRegistry& registry, const Bytes& catalog) {
    SnapshotReader r(catalog.data(), catalog.size());
    std::string error;
    return registry.preflight(r, &error) ? "ok" : error;
}

// After the 8-byte header each entry holds a 16-bit id length, the id, a 32-bit version, a 32-bit
// payload length and the payload. The damaged catalogs below change single bytes at offsets worked
// out from this layout.
TEST(ModStateRegistry, CatalogRefusals) {
    FakeMod a{{1, 2, 3}};
    FakeMod b{{4, 5}};
    ModStateRegistry saved;
    ASSERT_TRUE(saved.register_provider(provider("alpha", &a), nullptr));
    ASSERT_TRUE(saved.register_provider(provider("beta", &b), nullptr));
    const Bytes catalog = catalog_of(saved);
    EXPECT_EQ(preflight_result(saved, catalog), "ok");

    // The same two providers in another order are refused: the catalog is compared position by
    // position.
    ModStateRegistry swapped;
    swapped.register_provider(provider("beta", &b), nullptr);
    swapped.register_provider(provider("alpha", &a), nullptr);
    EXPECT_EQ(preflight_result(swapped, catalog), "mod state: provider catalog/schema mismatch");
    ModStateRegistry raised;
    // Only alpha's version differs, 2 here against 1 in the catalog.
    raised.register_provider(provider("alpha", &a, 2), nullptr);
    raised.register_provider(provider("beta", &b), nullptr);
    EXPECT_EQ(preflight_result(raised, catalog), "mod state: provider catalog/schema mismatch");
    ModStateRegistry fewer;
    fewer.register_provider(provider("alpha", &a), nullptr);
    EXPECT_EQ(preflight_result(fewer, catalog), "mod state: catalog format or provider count mismatch");

    Bytes trailing = catalog;
    trailing.push_back(0);
    EXPECT_EQ(preflight_result(saved, trailing), "mod state: trailing data in MODS section");
    Bytes long_id = catalog;
    // Byte 8 is the low byte of alpha's id length; 65 is one more than an id may have.
    long_id[8] = 65;
    EXPECT_EQ(preflight_result(saved, long_id), "mod state: invalid provider id in snapshot");
    // Payload length out of bounds and the identifier wrong too: the length is named.
    Bytes bad_length = catalog;
    bad_length[10] = 'X';
    // The length field starts at 8 + 2 + 5 + 4 = 19, so its high byte is at 22. Setting it to 1
    // turns the length 3 into 16,777,219.
    bad_length[8 + 2 + 5 + 4 + 3] = 0x01;  // length's high byte: over 4 MiB
    EXPECT_EQ(preflight_result(saved, bad_length), "mod state: invalid provider payload length");
    Bytes past_end = catalog;
    // A length of 200 is below the 4 MiB limit but runs past the end of the 42-byte catalog, so
    // this reaches the second bound.
    past_end[8 + 2 + 5 + 4] = 200;
    EXPECT_EQ(preflight_result(saved, past_end), "mod state: invalid provider payload length");

    // Alpha's payload has three bytes. Reading two leaves one over and reading four goes past the
    // end; both are refused although the check itself returns true.
    for (int reads : {2, 4}) {
        a.check_reads = reads;
        EXPECT_EQ(preflight_result(saved, catalog), "mod state: provider payload rejected") << reads;
    }
    a.check_reads = -1;
    // A message set by the provider is passed on in place of the general one.
    a.check_message = "alpha: bad save";
    EXPECT_EQ(preflight_result(saved, catalog), "alpha: bad save");
}

TEST(ModStateRegistry, PayloadOfFourMebibytesIsTheLargest) {
    FakeMod big{Bytes(4u << 20, 0x5A)};
    ModStateRegistry registry;
    ASSERT_TRUE(registry.register_provider(provider("big", &big), nullptr));
    const Bytes catalog = catalog_of(registry);
    EXPECT_EQ(preflight_result(registry, catalog), "ok");
    // The live state is shrunk first, so that the full size afterwards can only come from the
    // catalog.
    big.state.assign(3, 0);
    SnapshotReader r(catalog.data(), catalog.size());
    EXPECT_TRUE(registry.restore(r, nullptr));
    EXPECT_EQ(big.state.size(), 4u << 20);

    // One byte over the limit. Saving refuses it, and the catalog built by hand below shows that
    // loading has its own limit.
    big.state.resize((4u << 20) + 1);
    SnapshotWriter w;
    std::string error;
    EXPECT_FALSE(registry.serialize(w, &error));
    EXPECT_EQ(error, "mod state: provider payload too large");
    // The same payload framed by other means is refused on load.
    SnapshotWriter framed;
    framed.u32(1);
    framed.u32(1);
    framed.u16(3);
    framed.bytes("big", 3);
    framed.u32(1);
    framed.u32(static_cast<std::uint32_t>(big.state.size()));
    framed.bytes(big.state.data(), big.state.size());
    EXPECT_EQ(preflight_result(registry, framed.data), "mod state: invalid provider payload length");
}

// Follows two providers through a whole save file: a plain round trip, then files whose MODS
// section does not fit the registry, and last an apply that fails halfway and must be undone.
TEST(ModStateRegistry, TwoProvidersTravelThroughTheContainer) {
    REQUIRE_OPEN_BIOS();
    FakeMod a{{1, 2, 3}};
    FakeMod b{{9}};
    ModStateRegistry registry;
    ASSERT_TRUE(registry.register_provider(provider("alpha", &a), nullptr));
    ASSERT_TRUE(registry.register_provider(provider("beta", &b), nullptr));
    state_test::Machine m;
    m.run(3);
    const Bytes saved = m.save(&registry);
    const state_test::Container c = state_test::Container::parse(saved);
    ASSERT_EQ(c.sections.size(), 9u);
    EXPECT_EQ(c.sections.back().first, state_test::tag("MODS"));

    // Both live states are changed so that the load has something to overwrite.
    a.state = {7};
    b.state = {};
    std::string error;
    ASSERT_TRUE(vantle::debug::load_state_bytes(saved.data(), saved.size(), m.context(&registry), &error)) << error;
    EXPECT_EQ(a.state, (Bytes{1, 2, 3}));
    EXPECT_EQ(b.state, (Bytes{9}));

    // Providers registered and no MODS; MODS without providers is checked and not applied.
    state_test::Container without = c;
    without.drop(state_test::tag("MODS"));
    const Bytes no_mods = without.bytes();
    EXPECT_FALSE(vantle::debug::load_state_bytes(no_mods.data(), no_mods.size(), m.context(&registry), &error));
    EXPECT_EQ(error, "snapshot: missing MODS section for active mod catalog");
    // This registry has no providers, so the two in the saved catalog do not match its count of
    // zero.
    ModStateRegistry empty;
    error.clear();
    EXPECT_FALSE(vantle::debug::load_state_bytes(saved.data(), saved.size(), m.context(&empty), &error));
    EXPECT_EQ(error, "mod state: catalog format or provider count mismatch");
    state_test::Container empty_catalog = without;
    empty_catalog.sections.push_back({state_test::tag("MODS"), Bytes{1, 0, 0, 0, 0, 0, 0, 0}});
    const Bytes with_empty = empty_catalog.bytes();
    EXPECT_TRUE(vantle::debug::load_state_bytes(with_empty.data(), with_empty.size(), m.context(&empty), &error));
    // Loading ran the preflight even with nothing to apply, and that closed the registry.
    EXPECT_TRUE(empty.closed());

    // A provider that applies differently from its check: the machine and the providers before
    // it are put back from the copy taken before applying, and the load reports the refusal.
    m.run(2);
    a.state = {5, 5};
    b.state = {6};
    const std::string before = m.hash(&registry);
    // The check still reads beta's whole byte, so the load gets past it. By then alpha has been
    // applied, and beta's apply leaves its byte unread, which is the refusal. The put-back works
    // because fake_apply() has reset apply_reads.
    b.apply_reads = 0;
    error.clear();
    EXPECT_FALSE(vantle::debug::load_state_bytes(saved.data(), saved.size(), m.context(&registry), &error));
    EXPECT_EQ(error, "mod state: provider payload rejected");
    EXPECT_EQ(a.state, (Bytes{5, 5}));
    EXPECT_EQ(b.state, (Bytes{6}));
    EXPECT_EQ(m.hash(&registry), before);
}

}  // namespace

namespace {

// A provider that never applies what it checked: the put-back fails too, and the process
// ends rather than run on a half-loaded machine.
void apply_nothing(void*, SnapshotReader&) {}

TEST(ModStateRegistryDeathTest, RestoreThatFailsTwiceEndsTheProcess) {
    REQUIRE_OPEN_BIOS();
    // In this style the child process runs the test binary again from the start of this test,
    // instead of carrying on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeMod mod{{1, 2}};
    ModStateRegistry registry;
    // fake_check() consumes the whole payload, so the saved file passes the check and the failure
    // can only come from applying.
    ASSERT_TRUE(registry.register_provider({"stubborn", 1, &mod, fake_write, fake_check, apply_nothing}, nullptr));
    state_test::Machine m;
    m.run(2);
    const Bytes saved = m.save(&registry);
    // The load runs in a child process, so the test run itself survives when that process ends.
    EXPECT_DEATH(vantle::debug::load_state_bytes(saved.data(), saved.size(), m.context(&registry), nullptr), "");
}

}  // namespace
