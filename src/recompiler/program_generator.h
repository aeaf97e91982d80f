// The test-image generator: one image and its function bounds become the source of a native
// program (units of generated functions, valid as C and C++, the dispatch table, RAM
// templates with their index and the symbol map) plus a plain model of those tables for the
// validator. Output is written to a temporary folder and moved into place whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "recompiler/function_bounds.h"

namespace vantle {

// A function-entry plug-in point: a run-time address whose generated code asks the plug-ins
// first. Without a mode the function holding the address gives it.
struct EntryHook {
    u32 address = 0;
    std::optional<CpuMode> mode;
};

struct GeneratorOptions {
    u32 base = 0x08000000;  // guest address of the image's first byte
    bool bios = false;      // the image is a BIOS: its tables are the BIOS dispatch table
    u32 units = 4;          // function units written, some possibly without functions
    std::string image_sha1;  // recorded in a BIOS's output, so a runner can refuse another BIOS
    std::string image_name;  // named in the files' first line
    std::vector<EntryHook> hooks;
    std::vector<u32> alu_override_sites;  // instructions whose ALU immediate the override hook may replace
    bool native_regions = false;  // cartridge code gets native-region blocks (used by C++ units built with them on)
};

// The generated tables as plain records; functions are indices into `function_names`.
struct ProgramTables {
    struct Dispatch {
        u32 address = 0;
        u8 thumb = 0;
        u8 mid = 0;
        u32 function = 0;
    };
    struct Template {
        std::vector<u8> bytes;
        u8 thumb = 0;
        u32 function = 0;
    };
    struct RamEntry {
        u64 key = 0;
        u32 template_index = 0;
        u32 offset = 0;
    };
    struct Symbol {
        u32 address = 0;
        std::string name;
    };
    bool bios = false;
    std::vector<std::string> function_names;
    std::vector<Dispatch> dispatch;
    std::vector<Template> templates;
    std::vector<RamEntry> entries;
    std::vector<Symbol> symbols;
};

struct GeneratedFile {
    std::string name;
    std::string text;
};

struct GeneratedProgram {
    ProgramTables tables;
    std::vector<GeneratedFile> files;
};

// The names of the files generate_program writes for `options`, in order.
std::vector<std::string> generated_file_names(const GeneratorOptions& options);

// Throws GeneratorError (bad bounds, code the emitter refuses) with one line.
GeneratedProgram generate_program(const std::vector<u8>& image, std::vector<FunctionBounds> bounds,
                                  const GeneratorOptions& options);

// Writes the files into a fresh temporary folder beside `out_dir`, then replaces `out_dir`
// with it. On any failure nothing is left behind and GeneratorError names the cause.
void write_generated_files(const std::string& out_dir, const std::vector<GeneratedFile>& files);

}  // namespace vantle
