// The test-image generator: its bounds readers, its tables as the runtime's validator sees
// them, the command line's refusals (exit 1, one line, nothing written) and a real program's
// output compiled with tcc and g++.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recompiler/function_bounds.h"
#include "recompiler/program_generator.h"
#include "support/temp_dir.h"
#include "table_check.h"

namespace {

namespace fs = std::filesystem;
using vantle::CpuMode;

std::string program_path(const std::string& name) { return std::string(VANTLE_GBA_PROGRAM_DIR) + "/" + name; }

// The text is read as char and converted element by element, so a byte such as 0xE1 arrives as
// 0xE1 in the u8 vector even where char is signed.
std::vector<u8> bytes_of(const std::string& path) {
    const std::string text = testfiles::read_text(path);
    return {text.begin(), text.end()};
}

// What a run of the command-line tool leaves to check. `status` is the exit code, or -1 when the
// shell did not exit normally, so such a run can pass neither as success (0) nor as a refusal (1).
struct ToolRun {
    int status = 0;
    std::string err;
};

// The shell parses the whole command, so callers have to quote the paths they put into `args`.
// Only stderr is captured, in a file inside `dir` that each run overwrites.
ToolRun run_tool(const testfiles::TempDir& dir, const std::string& args) {
    const fs::path log = dir / "stderr.txt";
    const std::string command = std::string("'" VANTLE_RECOMPILE_TOOL "' ") + args + " 2> '" + log.string() + "'";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status and not an exit code, so it has to be unpacked first.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testfiles::read_text(log)};
}

TEST(generator_bounds, elf_code_runs_become_functions_and_literal_pools_stay_out) {
    const auto elf = testfiles::read_text(program_path("alu.elf"));
    ASSERT_FALSE(elf.empty()) << "alu.elf not built";
    std::vector<vantle::FunctionBounds> bounds = vantle::read_elf_bounds(elf);
    vantle::check_bounds(bounds, 0x08000000, bytes_of(program_path("alu.gba")).size());
    // The header's branch is an ARM function of one instruction; its logo data is not code.
    ASSERT_FALSE(bounds.empty());
    // One ARM instruction is 4 bytes, from 0x08000000 up to the exclusive end 0x08000004. A larger
    // end would mean that the logo data was taken in as code.
    EXPECT_EQ(0x08000000u, bounds[0].start);
    EXPECT_EQ(0x08000004u, bounds[0].end);
    bool thumb = false;
    for (const auto& f : bounds) {
        EXPECT_FALSE(f.copied()) << std::hex << f.start;
        thumb = thumb || f.mode == CpuMode::thumb;
    }
    EXPECT_TRUE(thumb) << "alu's THUMB part has its own functions";
}

TEST(generator_bounds, listing_lines_of_the_finder_format) {
    // Four lines, two functions: the comment line and the collision line must be passed over.
    // `name` is the last field and runs to the end of its line, which is how it can contain
    // spaces.
    const std::string listing =
        "# reviewed\n"
        "function start=08000000 end=08000004 mode=arm entries=0 name=afunc_08000000\n"
        "function start=080000C0 end=080000C8 mode=thumb entries=3 name=a name with spaces\n"
        "collision addr=08000010 kind=seed function_start=00000000 range=08000010-08000020 function= range_name=x\n";
    const auto bounds = vantle::parse_function_listing(listing);
    ASSERT_EQ(2u, bounds.size());
    EXPECT_EQ(CpuMode::thumb, bounds[1].mode);
    EXPECT_EQ(0x080000C8u, bounds[1].end);
    EXPECT_EQ("a name with spaces", bounds[1].name);
    // G is no hexadecimal digit, and the line below names an unknown mode. The missing `entries`
    // and `name` are not what is refused, since the command-line cases further down omit them as
    // well and get past the parser.
    EXPECT_THROW(vantle::parse_function_listing("function start=0800000G end=1 mode=arm\n"), vantle::GeneratorError);
    EXPECT_THROW(vantle::parse_function_listing("function start=08000000 end=08000004 mode=mips\n"),
                 vantle::GeneratorError);
}

TEST(generator_tables, copied_code_becomes_templates_that_validate) {
    const auto elf = testfiles::read_text(program_path("irq_nest.elf"));
    ASSERT_FALSE(elf.empty()) << "irq_nest.elf not built";
    const std::vector<u8> image = bytes_of(program_path("irq_nest.gba"));
    vantle::GeneratorOptions options;
    options.image_name = "irq_nest.gba";
    const auto program = vantle::generate_program(image, vantle::read_elf_bounds(elf), options);
    // The validator returns its complaint as text, and an empty string means that the tables hold
    // together. Comparing with "" prints the complaint when the test fails.
    EXPECT_EQ("", vantle::check_program_tables(program.tables));
    ASSERT_FALSE(program.tables.templates.empty());
    size_t instructions = 0;
    for (const auto& t : program.tables.templates) {
        // 64 bytes are 16 ARM or 32 THUMB instructions. Longer routines are split over several
        // templates.
        EXPECT_LE(t.bytes.size(), 64u);
        instructions += t.bytes.size() / (t.thumb != 0 ? 2 : 4);
    }
    // Each template instruction has exactly one entry record, so the sum over all templates must
    // equal the size of the entry table.
    EXPECT_EQ(instructions, program.tables.entries.size());
    // The handler copied to IWRAM is also entered at its run address where no view exists.
    size_t iwram = 0;
    for (const auto& d : program.tables.dispatch) {
        // The top byte picks the memory region: 0x03000040 >> 24 is 3, which is IWRAM. Any other
        // address below the cartridge at 0x08000000 fails here.
        EXPECT_TRUE(d.address >= 0x08000000u || (d.address >> 24) == 0x03) << std::hex << d.address;
        iwram += (d.address >> 24) == 0x03 ? 1 : 0;
    }
    // The run addresses in IWRAM get one dispatch record per template instruction, not just one
    // per function.
    EXPECT_EQ(instructions, iwram);
}

// Returns the needle itself when some generated file contains it and an empty string otherwise.
// Callers compare the result with the needle, so a failure prints the missing text, or with "" to
// require that it is absent.
std::string text_found(const vantle::GeneratedProgram& program, const std::string& needle) {
    std::string all;
    for (const auto& f : program.files) all += f.text;
    return all.find(needle) != std::string::npos ? needle : all.substr(0, 0);
}

TEST(generator_tables, a_template_body_runs_on_through_its_routine_unless_work_ram_has_plug_in_points) {
    const auto elf = testfiles::read_text(program_path("bench_mix.elf"));
    ASSERT_FALSE(elf.empty()) << "bench_mix.elf not built";
    const std::vector<u8> image = bytes_of(program_path("bench_mix.gba"));
    const u32 routine = vantle::elf_symbol_value(elf, "mix_voice");
    // The expected strings below depend on this address: the second template starts 64 bytes on,
    // at 0x03000040.
    ASSERT_EQ(0x03000000u, routine);
    vantle::GeneratorOptions options;
    const auto program = vantle::generate_program(image, vantle::read_elf_bounds(elf), options);
    EXPECT_EQ("", vantle::check_program_tables(program.tables));
    // The `+ 64u` is the step from the first template to the one behind it, so this text appears
    // only where a body goes on into the next template.
    const std::string next = "    RuntimeNativeRamRun _ram_next(_ram_base + 64u, ";
    EXPECT_EQ(next, text_found(program, next)) << "the first of the routine's two templates runs on";
    EXPECT_EQ("runtime_native_ram_chain(", text_found(program, "runtime_native_ram_chain("));

    // The point sits exactly on the second template. Running on from the first body would pass it
    // without asking the plug-ins, so the chaining text has to vanish and a case for 0x03000040
    // has to appear.
    options.hooks = {{routine + 64, CpuMode::arm}};
    const auto hooked = vantle::generate_program(image, vantle::read_elf_bounds(elf), options);
    EXPECT_EQ("", text_found(hooked, next)) << "a plug-in point in work RAM keeps each body to its template";
    EXPECT_EQ("    case 0x03000040u:\n", text_found(hooked, "    case 0x03000040u:\n"));
}

TEST(generator_tables, plug_in_points_and_override_sites_reach_the_emitted_code) {
    const auto elf = testfiles::read_text(program_path("ramcode_hooks.elf"));
    ASSERT_FALSE(elf.empty()) << "ramcode_hooks.elf not built";
    const std::vector<u8> image = bytes_of(program_path("ramcode_hooks.gba"));
    const u32 skippable = vantle::elf_symbol_value(elf, "skippable");
    // The ELF symbol of a THUMB function has bit 0 set. The generator works with the plain
    // address, hence the `& ~1u` wherever the symbol is used below.
    ASSERT_EQ(1u, skippable & 1u) << "a THUMB function";
    const u32 cmp_site = vantle::elf_symbol_value(elf, "alu_site_cmp");
    vantle::GeneratorOptions options;
    // The first point gives no mode, because the cartridge function at that address settles it. No
    // function bounds cover 0x02010000, so its mode must be given; the first refusal below is the
    // same address without one.
    options.hooks = {{skippable & ~1u, std::nullopt}, {0x02010000, CpuMode::arm}};
    options.alu_override_sites = {cmp_site};
    const auto program = vantle::generate_program(image, vantle::read_elf_bounds(elf), options);
    EXPECT_EQ("", vantle::check_program_tables(program.tables));
    char line[96];
    // The expected line is built from the symbol's value, so the test holds when the program is
    // relinked and `skippable` moves. The `1u` is the THUMB flag.
    std::snprintf(line, sizeof line, "if (gba_mod_function_entry(0x%08Xu, 1u, &g_cpu)) return;", skippable & ~1u);
    EXPECT_EQ(line, text_found(program, line));
    std::snprintf(line, sizeof line, "runtime_thumb_alu_immediate(0x%08Xu, 0x000000F0u)", cmp_site);
    EXPECT_EQ(line, text_found(program, line));
    // The routine's template asks the plug-ins when it runs at the hooked copy's address.
    EXPECT_EQ("    case 0x02010000u:\n", text_found(program, "    case 0x02010000u:\n"));
    EXPECT_EQ("void gf_afunc_03000000(void) {", text_found(program, "void gf_afunc_03000000(void) {"));

    // Options with a single plug-in point, so that each refusal has one possible cause.
    const auto hooked = [](u32 address, std::optional<CpuMode> mode) {
        vantle::GeneratorOptions o;
        o.hooks = {{address, mode}};
        return o;
    };
    vantle::GeneratorOptions off_site;
    // One byte past the CMP is the middle of an instruction, where no override can apply.
    off_site.alu_override_sites = {cmp_site + 1};
    // Each row differs from an accepted setup in one respect. With `skippable`, + 1 breaks the
    // halfword alignment, while + 2 is aligned but lies behind the function's first instruction.
    const std::pair<vantle::GeneratorOptions, const char*> refusals[] = {
        {hooked(0x02010000, std::nullopt), "lies in no function"},
        {hooked(0x04000000, CpuMode::arm), "neither in the cartridge nor in work RAM"},
        {hooked((skippable & ~1u) + 1, std::nullopt), "not aligned for THUMB"},
        {hooked((skippable & ~1u) + 2, std::nullopt), "not the first instruction of a cartridge function"},
        {off_site, "no instruction of a function"},
    };
    for (const auto& [bad, message] : refusals) {
        // A plain EXPECT_THROW could not look at the message, and several of these inputs could be
        // refused for the wrong reason. ADD_FAILURE records an accepted input without ending the
        // loop, so the remaining rows still run.
        try {
            vantle::generate_program(image, vantle::read_elf_bounds(elf), bad);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const vantle::GeneratorError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(message)) << e.what();
        }
    }
    EXPECT_THROW(vantle::elf_symbol_value(elf, "no_such_symbol"), vantle::GeneratorError);
}

TEST(generator_tables, the_bios_symbol_map_is_checked_against_the_bios_table) {
    vantle::ProgramTables tables;
    tables.bios = true;
    tables.function_names = {"bios_reset_vector", "tfunc_00000100"};
    // Two function entries and one address inside the second function: 0x102 shares function index
    // 1 with 0x100 and is marked by the 1 in its third field. Only the two entries need a symbol,
    // which is why two symbols satisfy the check.
    tables.dispatch = {{0x0, 0, 0, 0}, {0x100, 1, 0, 1}, {0x102, 1, 1, 1}};
    tables.symbols = {{0x0, "bios_reset_vector"}, {0x100, "tfunc_00000100"}};
    EXPECT_EQ("", vantle::check_program_tables(tables));
    // Removes the symbol for 0x100. The message counts records from 0, so it names dispatch record
    // 1.
    tables.symbols.pop_back();
    EXPECT_EQ("BIOS dispatch table record 1 (0x00000100): function entry without a symbol",
              vantle::check_program_tables(tables));
    // The number of symbols is right again, but the second one now sits at 0x102, inside the
    // function. It is reported as a fault of the symbol map, before the missing symbol at 0x100.
    tables.symbols = {{0x0, "bios_reset_vector"}, {0x102, "tfunc_00000100"}};
    EXPECT_EQ("BIOS symbol map record 1 (0x00000102): not at a function entry", vantle::check_program_tables(tables));
}

TEST(generator_tables, names_are_built_from_address_and_elf_names_only_quoted) {
    std::vector<u8> image(0x40, 0);
    for (u32 at = 0; at < 0x40; at += 4) image[at + 3] = 0xE1, image[at + 1] = 0xA0;  // mov r0, r0
    std::vector<vantle::FunctionBounds> bounds(2);
    // The name holds a quote, a comment end and a question mark, each of which could upset
    // generated C. Both functions are 0x10 bytes long: 4 ARM instructions here and 8 THUMB ones in
    // the next, which gives the 12 dispatch records expected below.
    bounds[0] = {0x08000000, 0x08000010, CpuMode::arm, 0x08000000, "evil\"*/ name?"};
    bounds[1] = {0x08000010, 0x08000020, CpuMode::thumb, 0x08000010, ""};
    vantle::GeneratorOptions options;
    options.units = 2;
    const auto program = vantle::generate_program(image, bounds, options);
    EXPECT_EQ("", vantle::check_program_tables(program.tables));
    EXPECT_EQ((std::vector<std::string>{"gf_afunc_08000000", "gf_tfunc_08000010"}), program.tables.function_names);
    // Two units and three fixed files. The checks here and in the next test rely on their order:
    // declarations first, then the units, then the file that defines the image's SHA-1, and the
    // symbol map last.
    ASSERT_EQ(5u, program.files.size());
    const std::string& symbols = program.files.back().text;
    // The quote and the question mark become octal escapes, so the string cannot end early and no
    // trigraph can form. The comment end stays as it is, since it means nothing inside a string
    // literal.
    EXPECT_NE(std::string::npos, symbols.find("\"evil\\042*/ name\\077\"")) << symbols;
    EXPECT_NE(std::string::npos, symbols.find("\"gf_tfunc_08000010\""));
    // Every instruction after a function's first has a mid entry and a resume case.
    EXPECT_EQ(4u + 8u, program.tables.dispatch.size());
    // 0x0800000C is the fourth and last ARM instruction of the first function, reached through a
    // resume case that jumps to its label.
    EXPECT_NE(std::string::npos, program.files[1].text.find("case 0x0800000Cu: goto L_0800000C;"));
}

TEST(generator_tables, units_share_the_code_by_size_and_the_tables_name_the_image) {
    std::vector<u8> image(0x100, 0);
    for (u32 at = 0; at < 0x100; at += 4) image[at + 3] = 0xE1, image[at + 1] = 0xA0;  // mov r0, r0
    // One function of 0xC0 bytes and three of 0x10: the large one fills a unit of its own.
    std::vector<vantle::FunctionBounds> bounds(4);
    bounds[0] = {0x08000000, 0x080000C0, CpuMode::arm, 0x08000000, ""};
    for (u32 i = 1; i < 4; ++i) {
        // The three small functions follow the large one without gaps: 0x080000C0, 0x080000D0 and
        // 0x080000E0, ending at 0x080000F0 within the 0x100-byte image.
        const u32 start = 0x080000C0 + 0x10 * (i - 1);
        bounds[i] = {start, start + 0x10, CpuMode::arm, start, ""};
    }
    vantle::GeneratorOptions options;
    options.units = 2;
    options.image_sha1 = "0123456789abcdef0123456789abcdef01234567";
    const auto program = vantle::generate_program(image, bounds, options);
    ASSERT_EQ(5u, program.files.size());
    // Counts lines that begin with `void `, which is how a generated function definition starts.
    // The leading newline keeps indented text and mid-line uses out of the count.
    const auto functions_in = [](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find("\nvoid "); at != std::string::npos; at = text.find("\nvoid ", at + 1)) ++count;
        return count;
    };
    // Sharing by number of functions would give two and two. By size it is 0xC0 bytes against 3 *
    // 0x10 = 0x30, so the large function stands alone.
    EXPECT_EQ(1u, functions_in(program.files[1].text));
    EXPECT_EQ(3u, functions_in(program.files[2].text));
    EXPECT_NE(std::string::npos, program.files[3].text.find("const char* vantle_generated_cart_sha1(void) { return "
                                                            "\"0123456789abcdef0123456789abcdef01234567\"; }"))
        << program.files[3].text;
    EXPECT_NE(std::string::npos, program.files[0].text.find("const char* vantle_generated_cart_sha1(void);"));
}

// In each row exactly one of `listing` and `args` is null. A row with a listing runs with the
// default arguments; a row with `args` tests the arguments or the files they name. `message` need
// only be a part of the error line.
struct RefusalCase {
    const char* what;
    const char* listing;  // null: use `args` as given
    const char* args;
    const char* message;
};

TEST(generator_cli, refusals_exit_1_with_one_line_and_write_nothing) {
    testfiles::TempDir dir;
    const std::string image = dir.write("image.gba", std::string(0x100, '\0')).string();
    // An ELF32 little-endian header for machine 3 (x86).
    std::string x86(52, '\0');
    // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    x86.replace(0, 6, "\x7F" "ELF\x01\x01");
    x86[0x12] = 3;
    const std::string x86_elf = dir.write("x86.elf", x86).string();
    // {I}, {L} and {X} stand for the image, the listing and the x86 ELF. The image has 0x100
    // bytes, so a function at 0x08000100 starts just behind its end. In the overlap row the second
    // function begins at 0x0800000C, before the first ends at 0x08000010.
    const RefusalCase cases[] = {
        {"missing image", nullptr, "--image /nonexistent.gba --functions {L}", "cannot open the image"},
        {"missing listing", nullptr, "--image {I} --functions /nonexistent.txt", "cannot open the function listing"},
        {"bounds outside the image", "function start=08000100 end=08000108 mode=arm\n", nullptr, "outside the image"},
        {"overlapping functions",
         "function start=08000000 end=08000010 mode=arm\nfunction start=0800000C end=08000020 mode=arm\n", nullptr,
         "overlaps function 0x0800000C"},
        {"misaligned ARM function", "function start=08000002 end=08000010 mode=arm\n", nullptr, "not aligned for ARM"},
        {"misaligned THUMB end", "function start=08000000 end=08000003 mode=thumb\n", nullptr, "not aligned for THUMB"},
        {"empty function", "function start=08000010 end=08000010 mode=arm\n", nullptr, "is empty"},
        {"non-ARM ELF", nullptr, "--image {I} --elf {X}", "not an ARM ELF file"},
        {"no bounds option", nullptr, "--image {I}", "usage:"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew in each round, if only as an empty file, so no row can read the listing of
        // the row before it.
        const std::string listing = dir.write("listing.txt", c.listing != nullptr ? c.listing : "").string();
        std::string args = c.args != nullptr ? c.args : "--image {I} --functions {L}";
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{I}", image}, {"{L}", listing}, {"{X}", x86_elf}}) {
            // Replaces the first occurrence only, which is enough as no row names a placeholder
            // twice. The quotes keep the path in one piece when the shell splits the command.
            if (const size_t at = args.find(from); at != std::string::npos) args.replace(at, from.size(), "'" + to + "'");
        }
        const ToolRun run = run_tool(dir, args + " --out '" + (dir / "out").string() + "'");
        EXPECT_EQ(1, run.status);
        // rfind with position 0 can match only at the very start, so this tests for the prefix.
        EXPECT_EQ(0, run.err.rfind("vantle_recompile: ", 0)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
        EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
        // All rows share one output path. This check therefore also ensures that the next row
        // starts without an output directory.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // Looks for anything left beside the target under its name plus a suffix, such as a
    // half-written copy. The test's own files, stderr.txt among them, do not contain `out.`.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("out.")) << entry.path();
}

// Compiles every unit of `out` with `command` (the file appended); the first failure's log.
std::string compile_all(const fs::path& out, const std::string& command) {
    for (const auto& entry : fs::directory_iterator(out)) {
        // The object file and the log are written into the directory being iterated, and they may
        // or may not turn up in the loop. The extension test passes over them, and over the
        // generated headers.
        if (entry.path().extension() != ".c") continue;
        const fs::path log = out / "compile.log";
        const std::string line = command + " -I'" VANTLE_SOURCE_DIR "/src' -c '" + entry.path().string() + "' -o '" +
                                 (out / "unit.o").string() + "' > '" + log.string() + "' 2>&1";
        // Stops at the first failure and returns that file's name with its log. The caller expects
        // an empty string, so the compiler's messages end up in the test output.
        if (std::system(line.c_str()) != 0) return entry.path().filename().string() + ":\n" + testfiles::read_text(log);
    }
    return {};
}

TEST(generator_cli, alu_output_validates_and_compiles_with_tcc_and_gxx) {
    testfiles::TempDir dir;
    const fs::path out = dir / "alu";
    fs::create_directories(out);
    // Puts a foreign file into an existing output directory. If the tool merely wrote its files
    // over the old ones, this file would survive.
    std::ofstream(out / "stale.txt") << "old output";
    const ToolRun run = run_tool(dir, "--image '" + program_path("alu.gba") + "' --elf '" + program_path("alu.elf") +
                                          "' --out '" + out.string() + "'");
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_FALSE(fs::exists(out / "stale.txt")) << "the old output is replaced whole";
    vantle::GeneratorOptions options;
    // The names come from default options, and the tool was run without options that would change
    // them, so both sides must agree on the default number of units.
    for (const std::string& name : vantle::generated_file_names(options)) EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_NE(std::string::npos, testfiles::read_text(out / "dispatch_table.c").find("{0x08000000u, 0, 0, {0, 0}, gf_afunc_08000000},"));
    // tcc is optional: without it on the PATH this half is skipped and the test can still pass.
    // g++ has no such check and must be present.
    if (std::system("command -v tcc > /dev/null 2>&1") == 0) {
        EXPECT_EQ("", compile_all(out, "tcc"));
    }
    // The generated files end in .c, so the language has to be forced with -x c++.
    EXPECT_EQ("", compile_all(out, "g++ -x c++ -std=c++20 -O2"));
}

// With native regions the units hold region blocks, which only a C++ compile with them on
// sees: the C form still compiles with tcc.
TEST(generator_cli, native_region_output_compiles_as_c_and_as_cxx_with_regions_on) {
    testfiles::TempDir dir;
    const fs::path out = dir / "alu";
    const ToolRun run = run_tool(dir, "--image '" + program_path("alu.gba") + "' --elf '" + program_path("alu.elf") +
                                          "' --out '" + out.string() + "' --native-regions");
    ASSERT_EQ(0, run.status) << run.err;
    // Gathers the text of the units alone, so the region call must stand in generated code; a mere
    // declaration in another file would not satisfy the search.
    std::string units;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().filename().string().rfind("unit_", 0) == 0) units += testfiles::read_text(entry.path());
    EXPECT_NE(std::string::npos, units.find("runtime_native_region_begin(&_region,"));
    if (std::system("command -v tcc > /dev/null 2>&1") == 0) {
        EXPECT_EQ("", compile_all(out, "tcc"));
    }
    // The macro switches the region blocks on. Without it, errors inside them would go unnoticed,
    // as the tcc pass skips that code.
    EXPECT_EQ("", compile_all(out, "g++ -x c++ -std=c++20 -O2 -DVANTLE_NATIVE_REGIONS"));
}

}  // namespace
