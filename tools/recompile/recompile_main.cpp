// vantle_recompile: turns a cartridge or BIOS image and its function bounds into the source of
// a native program (function units, dispatch table, RAM templates with their index, symbol
// map), checked by the runtime's table validator before anything is written.
//
//   vantle_recompile --image F (--elf E | --functions LISTING) --out DIR
//                    [--base A] [--bios] [--units N] [--hook P[:arm|:thumb]]... [--alu-site P]...
//                    [--native-regions]
//
// The bounds come from the cross toolchain's ELF of the image or from a listing in the finder
// tool's format. --bios makes the image the BIOS (base 0, the BIOS dispatch table). --hook
// makes the code at P ask the function-entry plug-ins first, --alu-site passes the immediate of
// the instruction at P through the ALU-immediate override; P is a number or, with --elf, a
// symbol of the ELF file. --native-regions adds native-region blocks to cartridge code (they
// take effect in units compiled as C++ with VANTLE_NATIVE_REGIONS). Any fault exits 1 with one line on standard error and leaves DIR as
// it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gba/digest.h"
#include "recompiler/program_generator.h"
#include "table_check.h"

namespace {

using vantle::GeneratorError;

std::string read_file(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw GeneratorError(std::string("cannot open the ") + what + " " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw GeneratorError(std::string("cannot read the ") + what + " " + path);
    return bytes;
}

u32 parse_number(const std::string& text, const std::string& option, u64 max) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || value > max)
        throw GeneratorError("bad " + option + " value " + text);
    return static_cast<u32>(value);
}

struct Request {
    std::string image, elf, functions, out;
    vantle::GeneratorOptions options;
    bool base_given = false;
    bool help = false;
    std::vector<std::string> hooks, alu_sites;  // as given; resolved once the ELF is read
};

bool is_number(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// A number, or the value of an ELF symbol with bit 0 (the THUMB mark) cleared.
u32 code_address(const std::string& text, const std::string& elf, const std::string& option) {
    if (is_number(text)) return parse_number(text, option, 0xFFFFFFFFull);
    if (elf.empty()) throw GeneratorError(option + " " + text + " names a symbol, which needs --elf");
    return vantle::elf_symbol_value(elf, text) & ~1u;
}

void resolve_points(Request& r, const std::string& elf) {
    for (const std::string& text : r.hooks) {
        vantle::EntryHook hook;
        std::string where = text;
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            const std::string mode = text.substr(colon + 1);
            if (mode != "arm" && mode != "thumb") throw GeneratorError("bad --hook mode " + mode + " (arm or thumb)");
            hook.mode = mode == "thumb" ? vantle::CpuMode::thumb : vantle::CpuMode::arm;
            where = text.substr(0, colon);
        }
        hook.address = code_address(where, elf, "--hook");
        r.options.hooks.push_back(hook);
    }
    for (const std::string& text : r.alu_sites) r.options.alu_override_sites.push_back(code_address(text, elf, "--alu-site"));
}

constexpr const char kUsage[] =
    "usage: vantle_recompile --image F (--elf E | --functions LISTING) --out DIR [--base A] [--bios] [--units N] "
    "[--hook P[:arm|:thumb]]... [--alu-site P]... [--native-regions]";

Request parse(int argc, char** argv) {
    Request r;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bios") {
            r.options.bios = true;
            continue;
        }
        if (arg == "--native-regions") {
            r.options.native_regions = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            r.help = true;
            return r;
        }
        if (i + 1 >= argc) throw GeneratorError("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--image") r.image = value;
        else if (arg == "--elf") r.elf = value;
        else if (arg == "--functions") r.functions = value;
        else if (arg == "--out") r.out = value;
        else if (arg == "--base") r.options.base = parse_number(value, arg, 0xFFFFFFFFull), r.base_given = true;
        else if (arg == "--units") r.options.units = parse_number(value, arg, 64);
        else if (arg == "--hook") r.hooks.push_back(value);
        else if (arg == "--alu-site") r.alu_sites.push_back(value);
        else throw GeneratorError("unknown option " + arg);
    }
    if (r.image.empty() || r.out.empty() || r.elf.empty() == r.functions.empty()) throw GeneratorError(kUsage);
    if (r.options.bios && !r.base_given) r.options.base = 0;
    return r;
}

void run(int argc, char** argv) {
    Request r = parse(argc, argv);
    if (r.help) {
        std::printf("%s\n", kUsage);
        return;
    }
    const std::string image_bytes = read_file(r.image, "image");
    const std::vector<u8> image(image_bytes.begin(), image_bytes.end());
    const std::string elf = r.elf.empty() ? std::string() : read_file(r.elf, "ELF file");
    std::vector<vantle::FunctionBounds> bounds =
        r.elf.empty() ? vantle::parse_function_listing(read_file(r.functions, "function listing"))
                      : vantle::read_elf_bounds(elf);
    resolve_points(r, elf);
    r.options.image_sha1 = gba::sha1(image.data(), image.size()).hex();
    const size_t slash = r.image.find_last_of('/');
    r.options.image_name = slash == std::string::npos ? r.image : r.image.substr(slash + 1);
    const vantle::GeneratedProgram program = vantle::generate_program(image, std::move(bounds), r.options);
    const std::string fault = vantle::check_program_tables(program.tables);
    if (!fault.empty()) throw GeneratorError("generated tables are invalid: " + fault);
    vantle::write_generated_files(r.out, program.files);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(argc, argv);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantle_recompile: %s\n", e.what());
        return 1;
    }
}
