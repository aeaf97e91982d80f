#include "selfheal/overlay_source.h"

#include <atomic>
#include <map>
#include <set>

#include "recompiler/emit_function.h"
#include "recompiler/function_finder.h"
#include "selfheal/report_internal.h"

namespace vantle {

namespace {

// One compile looks at the missed function, not the whole program.
constexpr u64 kFinderLimit = 256;

// Where the cartridge image lies in the guest's address space.
constexpr u32 kCartridgeBase = 0x08000000;

std::atomic<OverlayBodyEmitter> g_body_emitter{&generated_overlay_body};

// Everything outside the body is valid C and C++; the exports keep C names in both.
constexpr const char kPrologue[] =
    "#define VANTLE_OVL_LOCAL_TABLE\n"
    "#include \"overlay_runtime_arm.h\"\n"
    "\n"
    "#ifdef _WIN32\n"
    "#define OVL_DLLEXPORT __declspec(dllexport)\n"
    "#else\n"
    "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n"
    "#endif\n"
    "#ifdef __cplusplus\n"
    "#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n"
    "#else\n"
    "#define OVL_EXPORT OVL_DLLEXPORT\n"
    "#endif\n"
    "\n"
    "const GbaOverlayCallbacks* g_ovl = 0;\n";

}  // namespace

// Overlays reach the runtime only through their table: no generated names to call directly,
// no override sites and no RAM-code form. Cartridge code gets native-region blocks as static
// code does (a C++ compile builds them; a C compile skips them). The function's own key is
// hooked so a plug-in sees the healed entry as it would a generated one.
std::string generated_overlay_body(const Function& function, const u8* image, u64 image_size, u32 image_base,
                                   u64 hooked_key) {
    const std::map<u64, std::string> no_names;
    const std::set<u64> hooked{hooked_key};
    const bool cartridge = image_base == kCartridgeBase;
    return emit_function_body_str(function, image, image_size, image_base, no_names, nullptr, &hooked, false,
                                  cartridge);
}

OverlayBodyEmitter install_overlay_body_emitter(OverlayBodyEmitter emitter) { return g_body_emitter.exchange(emitter); }

bool overlay_body_emitter_installed() { return g_body_emitter.load() != nullptr; }

std::string emit_overlay_c(u32 pc, bool thumb, const u8* image, u64 image_size, u32 image_base, u32* end) {
    const OverlayBodyEmitter body_emitter = g_body_emitter.load();
    if (body_emitter == nullptr) return {};

    const CpuMode mode = thumb ? CpuMode::thumb : CpuMode::arm;
    FunctionFinder finder(image, image_size, image_base);
    FunctionSeed seed;
    seed.addr = pc;
    seed.mode = mode;
    finder.add_seed(seed);
    FinderRunOptions options;
    options.limit_counts_all = true;
    finder.run(kFinderLimit, options);

    // A walk that stopped at its first instruction (undefined in this instruction set) leaves a
    // function without instructions: there is nothing to compile, and an overlay for it would
    // return without running any guest code.
    const Function* found = nullptr;
    for (const Function& function : finder.functions) {
        if (function.start == pc && function.mode == mode && function.end > function.start) {
            found = &function;
            break;
        }
    }
    if (found == nullptr) return {};
    if (end != nullptr) *end = found->end;

    const u64 key = (static_cast<u64>(pc) << 1) | (thumb ? 1u : 0u);
    std::string text;
    appendf(text, "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n// function 0x%08X mode=%s end=0x%08X\n", pc,
            thumb ? "thumb" : "arm", found->end);
    text += kPrologue;
    appendf(text, "OVL_EXPORT uint32_t overlay_abi(void) { return %uu; }\n", kOverlayAbiVersion);
    text += "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n";
    appendf(text, "OVL_EXPORT void func_%08X(void) {\n", pc);
    text += "    VANTLE_OVL_FUNCTION_LOCALS;\n";
    text += body_emitter(*found, image, image_size, image_base, key);
    text += "}\n";
    return text;
}

}  // namespace vantle
