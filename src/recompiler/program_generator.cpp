// Plans the generated program (names, dispatch records, RAM templates, symbols) from the
// bounds, then writes its source text: one header of declarations, the function units, the
// table unit and the symbol-map unit.
#include "recompiler/program_generator.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "recompiler/emit_function.h"

namespace vantle {
namespace {

constexpr u32 kTemplateBytes = 64;
// How far a template's body runs on into the templates after it in the same routine: a loop
// that crosses a template boundary stays in one body.
constexpr u32 kTemplateBodyBytes = 256;
constexpr u32 kCanonicalRamBase = 0x03000000;

std::string hex8(u32 value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string function_name(const FunctionBounds& f, bool bios) {
    if (bios && !is_thumb(f.mode)) {
        if (f.start == 0x00) return "bios_reset_vector";
        if (f.start == 0x08) return "bios_swi_vector";
        if (f.start == 0x18) return "bios_irq_vector";
    }
    return std::string(bios ? "" : "gf_") + (is_thumb(f.mode) ? "tfunc_" : "afunc_") + hex8(f.start);
}

// A C string literal of any bytes: quotes, backslashes, question marks (trigraphs) and
// everything outside printable ASCII as three-digit octal escapes.
std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", u);
            out += escape;
        }
    }
    return out + "\"";
}

u32 load_le(const std::vector<u8>& bytes, u32 at, u32 size) {
    u32 value = 0;
    for (u32 i = 0; i < size; ++i) value |= u32{bytes[at + i]} << (8 * i);
    return value;
}

// One native function to emit: a fixed-address function or a RAM template.
struct Body {
    std::string name;
    u32 start = 0;   // run-time address (canonical for a template)
    u32 end = 0;
    u32 source = 0;  // image address of start
    CpuMode mode = CpuMode::arm;
    bool ram_code = false;
    u32 chain_end = 0;  // a template's body: where its run into the next templates ends (end: none)
};

struct Plan {
    ProgramTables tables;
    std::vector<Body> bodies;
    std::set<u64> hooked_entries;  // keys: address x 2 + THUMB flag
    std::set<u32> alu_override_sites;
};

bool in_work_ram(u32 address) { return (address >> 24) == 0x02 || (address >> 24) == 0x03; }
bool in_cartridge(u32 address) { return (address >> 24) >= 0x08 && (address >> 24) <= 0x0D; }

// The function whose run-time range holds `address`, or null.
const FunctionBounds* holding(const std::vector<FunctionBounds>& bounds, u32 address) {
    for (const FunctionBounds& f : bounds) {
        if (address >= f.start && address < f.end) return &f;
    }
    return nullptr;
}

// Plug-in points and override sites must be places the emitted code tests: a hook at a cartridge
// function's entry or anywhere in work RAM, aligned for its instruction set; a site on an
// instruction of a function.
void plan_hooks(Plan& plan, const std::vector<FunctionBounds>& bounds, const GeneratorOptions& options) {
    for (const EntryHook& hook : options.hooks) {
        const std::string what = "plug-in point 0x" + hex8(hook.address);
        const FunctionBounds* f = holding(bounds, hook.address);
        if (!hook.mode && f == nullptr)
            throw GeneratorError(what + " lies in no function: give its mode (ADDRESS:arm or ADDRESS:thumb)");
        const CpuMode mode = hook.mode ? *hook.mode : f->mode;
        if (hook.address % instruction_size(mode) != 0)
            throw GeneratorError(what + " is not aligned for " + (is_thumb(mode) ? "THUMB" : "ARM"));
        if (!in_work_ram(hook.address) && !in_cartridge(hook.address))
            throw GeneratorError(what + " is neither in the cartridge nor in work RAM");
        // Cartridge functions ask the plug-ins at their entry only; RAM code at any address.
        if (in_cartridge(hook.address) && (f == nullptr || f->copied() || f->start != hook.address))
            throw GeneratorError(what + " is not the first instruction of a cartridge function");
        plan.hooked_entries.insert(code_key(hook.address, mode));
    }
    for (const u32 site : options.alu_override_sites) {
        const FunctionBounds* f = holding(bounds, site);
        if (f == nullptr || (site - f->start) % instruction_size(f->mode) != 0)
            throw GeneratorError("ALU override site 0x" + hex8(site) + " is no instruction of a function");
        plan.alu_override_sites.insert(site);
    }
}

void add_fixed(Plan& plan, const FunctionBounds& f, bool bios) {
    const u32 index = static_cast<u32>(plan.tables.function_names.size());
    plan.tables.function_names.push_back(function_name(f, bios));
    const u32 step = instruction_size(f.mode);
    for (u32 a = f.start; a < f.end; a += step)
        plan.tables.dispatch.push_back({a, is_thumb(f.mode) ? u8{1} : u8{0}, a == f.start ? u8{0} : u8{1}, index});
    plan.tables.symbols.push_back({f.start, f.name.empty() ? plan.tables.function_names.back() : f.name});
    plan.bodies.push_back({plan.tables.function_names.back(), f.start, f.end, f.source, f.mode, false});
}

// Whether a plug-in point lies in work RAM for this instruction set: RAM bodies then keep to
// their own template, whose entry asks the plug-ins.
bool hooks_in_work_ram(const Plan& plan, CpuMode mode) {
    return std::any_of(plan.hooked_entries.begin(), plan.hooked_entries.end(), [&](u64 key) {
        return (key & 1u) == (is_thumb(mode) ? 1u : 0u) && in_work_ram(static_cast<u32>(key >> 1));
    });
}

// Copied code becomes templates of at most 64 bytes each; a routine longer than that runs
// through one template after the other. A template's body runs on into the bytes of the next
// ones (up to kTemplateBodyBytes in all) where a dispatch there would have entered them.
void add_templates(Plan& plan, const FunctionBounds& f, const std::vector<u8>& image, u32 base) {
    const u32 step = instruction_size(f.mode);
    const u8 thumb = is_thumb(f.mode) ? 1 : 0;
    const bool chained = !hooks_in_work_ram(plan, f.mode);
    for (u32 offset = 0; offset < f.end - f.start; offset += kTemplateBytes) {
        const u32 length = std::min(kTemplateBytes, f.end - f.start - offset);
        const u32 source = f.source + offset;
        std::vector<u8> bytes(image.begin() + (source - base), image.begin() + (source - base + length));
        const bool seen = std::any_of(plan.tables.templates.begin(), plan.tables.templates.end(),
                                      [&](const ProgramTables::Template& t) { return t.thumb == thumb && t.bytes == bytes; });
        if (seen) continue;
        const u32 index = static_cast<u32>(plan.tables.templates.size());
        const u32 function = static_cast<u32>(plan.tables.function_names.size());
        plan.tables.function_names.push_back("ram_aot_" + std::to_string(index));
        for (u32 at = 0; at < length; at += step)
            plan.tables.entries.push_back({(u64{load_le(bytes, at, step)} << 1) | thumb, index, at});
        plan.tables.templates.push_back({std::move(bytes), thumb, function});
        const u32 run = chained ? std::min(kTemplateBodyBytes, f.end - f.start - offset) : length;
        plan.bodies.push_back({plan.tables.function_names.back(), kCanonicalRamBase, kCanonicalRamBase + length, source,
                               f.mode, true, kCanonicalRamBase + run});
    }
}

void sort_entries(ProgramTables& tables) {
    auto order = [&](const ProgramTables::RamEntry& e) {
        return std::make_tuple(e.key, -static_cast<s64>(tables.templates[e.template_index].bytes.size()),
                               e.template_index, e.offset);
    };
    std::sort(tables.entries.begin(), tables.entries.end(),
              [&](const ProgramTables::RamEntry& a, const ProgramTables::RamEntry& b) { return order(a) < order(b); });
}

std::string banner(const GeneratorOptions& options, const char* what) {
    return "/* Generated by vantle_recompile from " + options.image_name + ": " + what + ". Do not edit. */\n";
}

// The image's SHA-1, so a program linking the output can tell whether it runs that image.
const char* sha1_function(const GeneratorOptions& options) {
    return options.bios ? "vantle_generated_bios_sha1" : "vantle_generated_cart_sha1";
}

std::string declarations(const Plan& plan, const GeneratorOptions& options) {
    const std::string guard = options.bios ? "VANTLE_GENERATED_BIOS_FUNCTIONS_H" : "VANTLE_GENERATED_FUNCTIONS_H";
    std::string text = banner(options, "declarations of the generated functions");
    text += "#ifndef " + guard + "\n#define " + guard + "\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
    for (const std::string& name : plan.tables.function_names) text += "void " + name + "(void);\n";
    text += std::string("const char* ") + sha1_function(options) + "(void);\n";
    text += "\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
    return text;
}

std::string emit_body(const Body& b, const Plan& plan, const std::vector<u8>& image, const GeneratorOptions& options,
                      const std::map<u64, std::string>& names) {
    const u32 base = options.base;
    Function fn;
    fn.start = b.start;
    fn.end = b.end;
    fn.source = b.source == b.start ? 0 : b.source;
    fn.mode = b.mode;
    fn.name = b.name;
    // Every instruction after the first is a dispatch entry of its own and needs a resume case.
    for (u32 a = b.start + instruction_size(b.mode); a < b.end; a += instruction_size(b.mode)) fn.entries.push_back(a);
    static const std::map<u64, std::string> kNoNames;
    try {
        return emit_function_body_str(fn, image.data(), image.size(), base, b.ram_code ? kNoNames : names,
                                      plan.alu_override_sites.empty() ? nullptr : &plan.alu_override_sites,
                                      plan.hooked_entries.empty() ? nullptr : &plan.hooked_entries, b.ram_code,
                                      options.native_regions, b.ram_code ? b.chain_end : 0u, true);
    } catch (const std::invalid_argument& e) {
        throw GeneratorError("function " + b.name + ": the emitter refused it: " + e.what());
    }
}

// The bodies of `unit`: consecutive runs of about equal code size, so that units compile in
// about equal time whatever the sizes of the functions.
std::pair<size_t, size_t> unit_bodies(const Plan& plan, u32 units, u32 unit) {
    u64 total = 0;
    for (const Body& b : plan.bodies) total += b.end - b.start;
    const u64 from = total * unit / units;
    const u64 to = total * (unit + 1) / units;
    size_t first = plan.bodies.size(), last = plan.bodies.size();
    u64 before = 0;  // code size of the bodies ahead of body i
    for (size_t i = 0; i < plan.bodies.size(); ++i) {
        // A body belongs to the unit whose share holds its first byte.
        if (first == plan.bodies.size() && before >= from) first = i;
        if (before >= to) {
            last = i;
            break;
        }
        before += plan.bodies[i].end - plan.bodies[i].start;
    }
    return {std::min(first, last), last};
}

std::string function_unit(const Plan& plan, const GeneratorOptions& options, u32 unit, const std::vector<u8>& image,
                          const std::map<u64, std::string>& names) {
    std::string text = banner(options, ("function unit " + std::to_string(unit)).c_str());
    text += "#include \"runtime/generated_code.h\"\n#include \"generated_functions.h\"\n";
    const auto [first, last] = unit_bodies(plan, options.units, unit);
    for (size_t i = first; i < last; ++i) {
        const Body& b = plan.bodies[i];
        text += "\nvoid " + b.name + "(void) {\n" + emit_body(b, plan, image, options, names) + "}\n";
    }
    return text;
}

std::string template_tables(const ProgramTables& tables) {
    std::string text;
    for (size_t i = 0; i < tables.templates.size(); ++i) {
        text += "static const uint8_t ram_bytes_" + std::to_string(i) + "[] = {";
        char byte[8];
        for (size_t k = 0; k < tables.templates[i].bytes.size(); ++k) {
            std::snprintf(byte, sizeof byte, "%s0x%02X", k == 0 ? "" : ", ", tables.templates[i].bytes[k]);
            text += byte;
        }
        text += "};\n";
    }
    text += "\nstatic const RuntimeNativeRamTemplate ram_templates[] = {\n";
    for (size_t i = 0; i < tables.templates.size(); ++i) {
        const ProgramTables::Template& t = tables.templates[i];
        text += "    {ram_bytes_" + std::to_string(i) + ", " + std::to_string(t.bytes.size()) + "u, " +
                std::to_string(t.thumb) + ", " + tables.function_names[t.function] + ", 0, 0},\n";
    }
    text += "};\n\nstatic const RuntimeNativeRamEntry ram_entries[] = {\n";
    char line[96];
    for (const ProgramTables::RamEntry& e : tables.entries) {
        std::snprintf(line, sizeof line, "    {0x%llXull, %uu, %uu},\n", static_cast<unsigned long long>(e.key),
                      e.template_index, e.offset);
        text += line;
    }
    text += "};\n\n__attribute__((constructor)) static void vantle_register_ram_templates(void) {\n";
    text += "    runtime_register_native_ram_templates(ram_templates, " + std::to_string(tables.templates.size()) +
            "u, ram_entries, " + std::to_string(tables.entries.size()) + "u);\n}\n";
    return text;
}

std::string table_unit(const Plan& plan, const GeneratorOptions& options) {
    const ProgramTables& tables = plan.tables;
    const std::string table = options.bios ? "kBiosDispatchTable" : "kDispatchTable";
    std::string text = banner(options, "dispatch table and RAM templates");
    text += "#include \"runtime/runtime.h\"\n#include \"generated_functions.h\"\n\n";
    text += "const DispatchEntry " + table + "[] = {\n";
    char line[64];
    for (const ProgramTables::Dispatch& d : tables.dispatch) {
        std::snprintf(line, sizeof line, "    {0x%08Xu, %u, %u, {0, 0}, ", d.address, d.thumb, d.mid);
        text += line + tables.function_names[d.function] + "},\n";
    }
    text += "};\nconst uint32_t " + table + "Len = " + std::to_string(tables.dispatch.size()) + "u;\n";
    text += std::string("const char* ") + sha1_function(options) + "(void) { return " + c_string(options.image_sha1) +
            "; }\n";
    if (!tables.templates.empty()) text += "\n" + template_tables(tables);
    return text;
}

std::string symbol_unit(const Plan& plan, const GeneratorOptions& options) {
    const ProgramTables& tables = plan.tables;
    std::string text = banner(options, "symbol map");
    text += "#include \"runtime/runtime.h\"\n\nstatic const GbaSymbolEntry kGbaSymbolMap[] = {\n";
    char line[32];
    for (const ProgramTables::Symbol& s : tables.symbols) {
        std::snprintf(line, sizeof line, "    {0x%08Xu, 0u, ", s.address);
        text += line + c_string(s.name) + "},\n";
    }
    text += "};\n\n__attribute__((constructor)) static void vantle_register_symbol_map(void) {\n";
    text += std::string("    ") + (options.bios ? "gba_symbol_register_bios" : "gba_symbol_register_cart") +
            "(kGbaSymbolMap, " + std::to_string(tables.symbols.size()) + "u);\n}\n";
    return text;
}

}  // namespace

std::vector<std::string> generated_file_names(const GeneratorOptions& options) {
    std::vector<std::string> names{"generated_functions.h"};
    for (u32 i = 0; i < options.units; ++i) names.push_back("unit_" + std::to_string(i) + ".c");
    names.push_back("dispatch_table.c");
    names.push_back("symbol_map.c");
    return names;
}

GeneratedProgram generate_program(const std::vector<u8>& image, std::vector<FunctionBounds> bounds,
                                  const GeneratorOptions& options) {
    if (options.units == 0) throw GeneratorError("at least one function unit is needed");
    if (options.bios && image.size() > 0x4000) throw GeneratorError("a BIOS image holds at most 16 KiB");
    check_bounds(bounds, options.base, image.size());
    Plan plan;
    plan.tables.bios = options.bios;
    plan_hooks(plan, bounds, options);
    for (const FunctionBounds& f : bounds) {
        if (!f.copied()) {
            add_fixed(plan, f, options.bios);
            continue;
        }
        if (options.bios) throw GeneratorError("function 0x" + hex8(f.start) + ": a BIOS has no code copied elsewhere");
        // Code copied to internal work RAM also gets entries at its run address: dispatch uses
        // them where no view of guest code shows what the bytes there are now.
        if ((f.start >> 24) == 0x03) add_fixed(plan, f, false);
        add_templates(plan, f, image, options.base);
    }
    if (plan.tables.dispatch.empty()) throw GeneratorError("no function runs at a fixed address");
    sort_entries(plan.tables);

    std::map<u64, std::string> names;
    for (const Body& b : plan.bodies) {
        if (!b.ram_code) names.emplace(code_key(b.start, b.mode), b.name);
    }
    GeneratedProgram program;
    const std::vector<std::string> files = generated_file_names(options);
    program.files.push_back({files[0], declarations(plan, options)});
    for (u32 unit = 0; unit < options.units; ++unit)
        program.files.push_back({files[1 + unit], function_unit(plan, options, unit, image, names)});
    program.files.push_back({files[1 + options.units], table_unit(plan, options)});
    program.files.push_back({files[2 + options.units], symbol_unit(plan, options)});
    program.tables = std::move(plan.tables);
    return program;
}

}  // namespace vantle
