// Writing the generated files: all of them into a fresh folder beside the target, then one
// rename puts the folder in place, so a reader never sees a mix of old and new units and a
// failed run leaves the old output as it was.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "recompiler/program_generator.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// A new empty folder named `prefix` plus a unique suffix.
fs::path unique_folder(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw GeneratorError("cannot create a folder beside the output (" + prefix + "): " + std::strerror(errno));
    return name;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw GeneratorError("cannot write " + path.string());
}

}  // namespace

void write_generated_files(const std::string& out_dir, const std::vector<GeneratedFile>& files) {
    fs::path target = fs::path(out_dir).lexically_normal();
    if (target.filename().empty()) target = target.parent_path();
    const fs::path staging = unique_folder(target.string() + ".tmp-");
    std::error_code ec;
    try {
        for (const GeneratedFile& f : files) write_file(staging / f.name, f.text);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    if (!fs::exists(target, ec)) {
        fs::rename(staging, target, ec);
        if (ec) {
            fs::remove_all(staging, ec);
            throw GeneratorError("cannot move the output into place at " + target.string());
        }
        return;
    }
    // Move the old output aside (over an empty folder of a unique name), put the new one in
    // its place, then drop the old one; a failed second move puts the old output back.
    fs::path old;
    try {
        old = unique_folder(target.string() + ".old-");
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    fs::rename(target, old, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove_all(staging, ec);
        fs::remove_all(old, ec);
        throw GeneratorError("cannot replace " + target.string() + ": " + why);
    }
    fs::rename(staging, target, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::rename(old, target, ec);
        fs::remove_all(staging, ec);
        throw GeneratorError("cannot move the output into place at " + target.string() + ": " + why);
    }
    fs::remove_all(old, ec);
}

}  // namespace vantle
