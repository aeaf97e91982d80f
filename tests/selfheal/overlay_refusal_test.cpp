// Shared objects in the cache that must never be loaded: a cache others can write or another
// user owns, a symbolic link, an object its sums do not describe. Each planted object has a
// constructor that leaves a marker, so a load of it would show even if it were refused later.
// And an object of another ABI version is deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "overlay_fixture.h"
#include "selfheal/external_compiler.h"
#include "selfheal/overlay_callbacks.h"
#include "selfheal/overlay_loader.h"

namespace {

using overlay_fixture::build;
using overlay_fixture::exists;
using overlay_fixture::Fixture;


// The emitted overlay plus a constructor that writes the marker file.
std::string planted_source(const Fixture& f) {
    return f.source() + "#include <stdio.h>\n__attribute__((constructor)) static void planted(void) {\n"
                        "    FILE* marker = fopen(\"" + (f.scratch / "marker") + "\", \"w\");\n"
                        "    if (marker) fclose(marker);\n}\n";
}

struct Refusal {
    const char* what;
    void (*plant)(const Fixture& f, const std::string& object);
};

void plant_group_writable(const Fixture& f, const std::string& object) {
    overlay_fixture::publish(f.stem(), object, f.source());
    std::filesystem::permissions(f.cache().dir, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
}
void plant_other_owner(const Fixture& f, const std::string& object) {
    overlay_fixture::publish(f.stem(), object, f.source());
    ASSERT_EQ(::chown(f.cache().dir.c_str(), 65534, 65534), 0);
}
void plant_symlink(const Fixture& f, const std::string& object) {
    overlay_fixture::publish(f.stem(), object, f.source());
    std::filesystem::rename(f.stem() + ".so", f.scratch / "real.so");
    std::filesystem::create_symlink(f.scratch / "real.so", f.stem() + ".so");
}
void plant_unmatched(const Fixture& f, const std::string& object) {
    overlay_fixture::publish(f.stem(), object, f.source());
    scratch::write(f.stem() + ".sum", "so=" + std::string(40, '0') + "\nsource=" + std::string(40, '0') + "\n");
}

}  // namespace

TEST(overlay_job_refusal, PlantedObjectsAreNeverLoaded) {
    const Refusal refusals[] = {
        {"cache writable by the group", &plant_group_writable},
        {"cache owned by uid 65534", &plant_other_owner},
        {"symbolic link", &plant_symlink},
        {"object not matching its sums", &plant_unmatched},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Fixture f;
        const std::string object = f.scratch / "planted.so";
        if (!build(f.scratch, planted_source(f), object)) GTEST_SKIP() << "tcc not found";
        if (refusal.plant == &plant_other_owner && ::geteuid() != 0) continue;  // needs chown
        refusal.plant(f, object);
        const vantle::GbaOverlayCallbacks table = vantle::make_overlay_callbacks();
        vantle::OverlayCompiled result;
        std::string error;
        EXPECT_FALSE(vantle::overlay_compile_one(f.item(), f.cache(), &table, false, vantle::HealBackend::tcc, &result,
                                                 &error));
        EXPECT_EQ(error.rfind("refusing ", 0), 0u) << error;
        EXPECT_FALSE(exists(f.scratch / "marker"));
    }
}

TEST(overlay_job_refusal, UnmatchedObjectIsReplacedWhenCompiling) {
    Fixture f;
    const std::string object = f.scratch / "planted.so";
    if (!build(f.scratch, planted_source(f), object)) GTEST_SKIP() << "tcc not found";
    plant_unmatched(f, object);
    const vantle::GbaOverlayCallbacks table = vantle::make_overlay_callbacks();
    vantle::OverlayCompiled result;
    std::string error;
    ASSERT_TRUE(
        vantle::overlay_compile_one(f.item(), f.cache(), &table, true, vantle::HealBackend::tcc, &result, &error))
        << error;
    EXPECT_FALSE(exists(f.scratch / "marker"));
    g_cpu.R[0] = 1;
    result.entry();
    EXPECT_EQ(g_cpu.R[0], 2u);
}

// The version check of a cached object: only the runtime's own version loads; any other, and
// an object without the export, is deleted with one line naming both versions.
TEST(overlay_job_refusal, OnlyTheRuntimesAbiVersionLoads) {
    struct Case {
        const char* what;
        const char* answer;  // the export's line as built; null: no "overlay_abi" at all
        int dll;             // the version the line reports; 0 for a missing export
        bool loads;
    };
    const Case cases[] = {
        {"version 6", "return 6u;", 6, false},
        {"version 7", "return 7u;", 7, false},
        {"version 8", "return 8u;", 8, true},
        {"no export", nullptr, 0, false},
    };
    ASSERT_EQ(vantle::kOverlayAbiVersion, 8u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::string text = f.source();
        const std::string own = "OVL_EXPORT uint32_t overlay_abi(void) { return 8u; }\n";
        const std::size_t at = text.find(own);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, own.size(),
                     c.answer == nullptr ? "" : "OVL_EXPORT uint32_t overlay_abi(void) { " + std::string(c.answer) + " }\n");
        const std::string object = f.scratch / "planted.so";
        if (!build(f.scratch, text, object)) GTEST_SKIP() << "tcc not found";
        overlay_fixture::publish(f.stem(), object, f.source());
        const vantle::GbaOverlayCallbacks table = vantle::make_overlay_callbacks();
        vantle::OverlayCompiled result;
        std::string error;
        EXPECT_EQ(vantle::overlay_compile_one(f.item(), f.cache(), &table, false, vantle::HealBackend::tcc, &result,
                                              &error),
                  c.loads)
            << error;
        EXPECT_EQ(exists(f.stem() + ".so"), c.loads);
        if (!c.loads) {
            EXPECT_EQ(error, "ABI mismatch in " + f.stem() + ".so (dll=" + std::to_string(c.dll) +
                                 " runtime=8) \u2014 rejecting + deleting stale cache entry");
        }
    }
}
