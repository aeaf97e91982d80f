/*
 * Moves the cartridge's save memory between the emulated chip and its file. boot has to come
 * first: it sizes the chip, loads the file and restarts the schedule, and until it has set a type,
 * flush does nothing. From then on on_frame passes the chip's dirty flag and change counter to
 * BatteryFlushSchedule and calls flush when a write is due. flush writes the image to a temporary
 * file beside the save and then puts it in place. The dirty flag is cleared only after that, so a
 * failed write stays pending.
 */
#include "session/battery_save.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/file_read.h"
#include "common/file_ops.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

const char* chip_name(gba::SaveType type) {
    switch (type) {
        case gba::SaveType::Sram: return "SRAM";
        case gba::SaveType::Eeprom: return "EEPROM";
        default: return "flash";
    }
}

std::vector<u8> chip_image(const gba::GbaSave& chip, gba::SaveType type) {
    switch (type) {
        case gba::SaveType::Sram: return chip.sram_bytes();
        case gba::SaveType::Eeprom: return chip.eeprom_bytes();
        case gba::SaveType::Flash64K:
        case gba::SaveType::Flash128K: return chip.flash_bytes();
        default: return {};
    }
}

// The default covers both flash sizes. Types without a chip do not get here, since boot returns
// before it loads anything.
u64 chip_size(const gba::GbaSave& chip, gba::SaveType type) {
    switch (type) {
        case gba::SaveType::Sram: return chip.sram_size;
        case gba::SaveType::Eeprom: return chip.eeprom_size;
        default: return chip.flash_size;
    }
}

bool load_into_chip(gba::GbaSave& chip, gba::SaveType type, const std::vector<u8>& bytes) {
    switch (type) {
        case gba::SaveType::Sram: return chip.load_sram_bytes(bytes.data(), bytes.size());
        case gba::SaveType::Eeprom: return chip.load_eeprom_bytes(bytes.data(), bytes.size());
        default: return chip.load_flash_bytes(bytes.data(), bytes.size());
    }
}

// The constant false lets a caller report and fail in one return statement.
bool runtime_error(const std::string& message) {
    std::fprintf(stderr, "[vantle:runtime] %s\n", message.c_str());
    return false;
}

// Makes the temporary file complete and forced to the device; the error text on failure.
bool write_temporary(const std::string& temp, const std::vector<u8>& image, std::string& error) {
    const std::string parent = fs::path(temp).parent_path().string();
    // A bare file name has an empty parent, meaning the working directory, so there is nothing to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            error = "could not create save directory " + parent + ": " + ec.message();
            return false;
        }
    }
    int code = 0;
    switch (debug::write_file_synced(temp, image.data(), image.size(), &code)) {
        case debug::SyncedWrite::done: return true;
        case debug::SyncedWrite::open_failed: error = "could not open save file for write " + temp; return false;
        case debug::SyncedWrite::write_failed:
        case debug::SyncedWrite::sync_failed: break;
    }
    // Reached after a failed write or sync, when an incomplete temporary file may be left behind.
    // A failed open returns earlier and removes nothing.
    debug::file_ops().remove(temp);
    error = "could not write save file " + temp;
    return false;
}

}  // namespace

// Only the last extension is replaced: "roms/a.b.gba" gives "roms/a.b.sav", and a name without one
// gets ".sav" added.
std::string default_battery_path(const std::string& rom_path) {
    return fs::path(rom_path).replace_extension(".sav").string();
}

// Keeps two clocks, one from the first dirty frame and one from the last counter change. If the
// chip turns dirty at frame 100 and last changes at 130, the save is due at 190; if it changes on
// every frame, at 700. Frames must not run backwards, or the unsigned differences would wrap and
// read as overdue.
bool BatteryFlushSchedule::due(u64 frame, bool dirty, u64 write_counter) {
    if (!dirty) {
        // A clean chip ends the burst, so the next write starts both clocks afresh.
        dirty_seen_ = false;
        return false;
    }
    if (!dirty_seen_) {
        dirty_seen_ = true;
        first_dirty_ = last_change_ = frame;
        last_counter_ = write_counter;
        return false;
    }
    const bool overdue = frame - first_dirty_ >= kLongestFrames;
    // A change restarts only the quiet clock; the long limit keeps running, so constant writing
    // cannot put the save off forever.
    if (write_counter != last_counter_) {
        last_counter_ = write_counter;
        last_change_ = frame;
        return overdue;
    }
    return overdue || frame - last_change_ >= kQuietFrames;
}

bool BatterySave::boot(const SaveConfiguration& config, const gba::RomHeader& header, const std::string& path,
                       const std::string& rom_path) {
    type_ = config.type;
    path_ = path;
    if (config.source != SaveTypeSource::rom_signature) {
        std::printf("save_config source=%s type=%s size=%zu (detected=%s signature=\"%s\" @ 0x%06X)\n",
                    save_type_source_name(config.source), gba::save_type_name(config.type),
                    static_cast<size_t>(config.size), gba::save_type_name(header.save_type),
                    header.save_signature.c_str(), header.save_signature_offset);
    }
    // A size of 0 means none was configured, and each chip type then gets its own default.
    const u64 size = config.size;
    switch (config.type) {
        case gba::SaveType::Sram: chip_.configure_sram(size != 0 ? size : 32768); break;
        case gba::SaveType::Eeprom: chip_.configure_eeprom(size != 0 ? size : 8192); break;
        case gba::SaveType::Flash64K: chip_.configure_flash(size != 0 ? size : 65536); break;
        case gba::SaveType::Flash128K: chip_.configure_flash(size != 0 ? size : 131072); break;
        default: return true;  // no save memory, nothing to load
    }
    if (path_.empty()) path_ = default_battery_path(rom_path);
    const bool loaded = load_file();
    // Loading is no guest write, so boot must not lead to a flush by itself. The flag is cleared
    // after a failed load as well.
    chip_.dirty = false;
    schedule_ = BatteryFlushSchedule(chip_.change_count);
    return loaded;
}

bool BatterySave::load_file() {
    std::error_code ec;
    // A missing file, or one below a path that is not a directory, is made by the first flush.
    if (fs::symlink_status(path_, ec).type() == fs::file_type::not_found || ec == std::errc::not_a_directory)
        return true;

    // The size is checked from the file's status before anything is read, so a huge or
    // special file is refused without reading it.
    fileio::UniqueFd fd;
    u64 file_size = 0;
    switch (fileio::open_regular(path_, fd, file_size)) {
        case fileio::OpenResult::Ok: break;
        case fileio::OpenResult::StatFailed: return runtime_error("could not stat " + path_);
        default: return runtime_error("could not open " + path_);
    }
    // An 8192-byte file shows that a chip configured smaller, say 512 bytes, is too small, so it
    // is enlarged. This has to precede the size check, which would otherwise refuse the file.
    if (type_ == gba::SaveType::Eeprom && file_size == 8192 && chip_.eeprom_size < 8192) chip_.configure_eeprom(8192);
    const u64 image_size = chip_size(chip_, type_);
    // Only larger files are refused here: 131072 bytes for a 65536-byte flash fail, while a
    // shorter file goes on to the chip's own loader.
    if (file_size > image_size) {
        std::fprintf(stderr, "[vantle:runtime] save file too large: %s (%zu bytes, %s is %zu bytes)\n", path_.c_str(),
                     static_cast<size_t>(file_size), chip_name(type_), static_cast<size_t>(image_size));
        return false;
    }
    std::vector<u8> bytes(static_cast<size_t>(file_size));
    if (!fileio::read_exact_at(fd.get(), bytes.data(), file_size, 0)) return runtime_error("could not read " + path_);
    if (!load_into_chip(chip_, type_, bytes)) {
        std::fprintf(stderr, "[vantle:runtime] failed to load %s save %s\n", chip_name(type_), path_.c_str());
        return false;
    }
    if (!quiet_) {
        std::printf("save_loaded path=\"%s\" size=%zu/%zu\n", path_.c_str(), static_cast<size_t>(file_size),
                    static_cast<size_t>(image_size));
        std::fflush(stdout);
    }
    return true;
}

FlushResult BatterySave::flush() {
    // While writes are held the dirty flag stays set, so the changes are still pending once the
    // hold ends.
    if (writes_held_ || type_ == gba::SaveType::Unknown || path_.empty() || !chip_.dirty) return FlushResult::nothing;
    const std::vector<u8> image = chip_image(chip_, type_);

    std::error_code size_error;
    // With no save file yet this reports an error, and the backup step is skipped.
    const u64 old_size = fs::file_size(path_, size_error);
    if (!size_error && image.size() < old_size) {
        // A shrinking save keeps the larger file once, beside it, in case the size was wrong.
        const std::string backup = path_ + ".prev-size.bak";
        // An existing backup is kept, so later shrinking writes cannot replace the first copy with
        // a smaller one.
        if (debug::file_ops().status(backup) != debug::PathStatus::exists) {
            std::error_code copy_error;
            fs::copy_file(path_, backup, fs::copy_options::overwrite_existing, copy_error);
            if (copy_error) {
                std::fprintf(stderr,
                             "[vantle:runtime] save not written: could not back up %s before shrinking it (%s)\n",
                             path_.c_str(), copy_error.message().c_str());
                return FlushResult::failed;
            }
        }
    }

    // In the save's own directory, and so normally on the same filesystem, which a replacing
    // rename needs.
    const std::string temp = path_ + ".tmp";
    std::string error;
    if (!write_temporary(temp, image, error)) {
        runtime_error(error);
        return FlushResult::failed;
    }
    if (!debug::replace_file_preserving(temp, path_, &error)) {
        std::fprintf(stderr, "[vantle:runtime] save %s\n", error.c_str());
        return FlushResult::failed;
    }
    // The file's contents were synced before; this is for the directory entry, so that the
    // replacement itself lasts through a power loss.
    debug::file_ops().sync_directory(debug::parent_directory(path_));
    chip_.dirty = false;
    if (!quiet_) {
        std::printf("save_flushed path=\"%s\" size=%zu\n", path_.c_str(), image.size());
        std::fflush(stdout);
    }
    return FlushResult::written;
}

bool BatterySave::on_frame(u64 frame) {
    if (!schedule_.due(frame, chip_.dirty, chip_.change_count)) return false;
    flush();
    // Called whatever flush returned: after a failure the chip is still dirty, and without new
    // clocks the next frame would try again at once.
    schedule_.flushed(frame);
    return true;
}

}  // namespace vantle
