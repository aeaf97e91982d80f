/*
 * Turns a launch and its boot assets into a multiplayer session that is ready to run, or throws.
 * gba_start_netplay_run drives the rest: it settles the checkpoint path and verifies the assets,
 * then builds one console per player with the ROM, BIOS and save hardware attached. A fresh match
 * may then take opening rows or the local save, while a resumed one replaces the session state
 * with the archived one. The identity text built along the way gates that archive and is also
 * hashed into a number for the match options. Consoles must be prepared before a save or state is
 * loaded into them.
 */
#include "multiplayer/netplay_run_start.h"

#include <ctime>
#include <stdexcept>
#include <system_error>

#include "common/file_read.h"
#include "gba/bios.h"
#include "gba/cart_header.h"
#include "gba/digest.h"
#include "multiplayer/checkpoint_archive.h"

namespace vantle {

namespace {

// 128 KiB, the largest size valid_netplay_save accepts, so a bigger file is refused before memory
// is reserved for it.
constexpr u64 kLargestSave = 131072;

// weakly_canonical resolves links and dot segments in the part that exists, so two spellings of
// one file compare equal. The first argument must already be in that form. An empty name stands
// for no file and matches nothing.
bool same_file_path(const std::filesystem::path& canonical, const std::string& other) {
    if (other.empty()) return false;
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(other, ec);
    return !ec && resolved == canonical;
}

// The pairs the session's save resolution allows.
bool valid_netplay_save(u32 type, u64 size) {
    // The size has to fit the type exactly: Flash64K with 65536 passes, Flash64K with 131072 does
    // not. EEPROM is the one type with two sizes.
    switch (static_cast<gba::SaveType>(type)) {
        case gba::SaveType::Sram: return size == 32768;
        case gba::SaveType::Flash64K: return size == 65536;
        case gba::SaveType::Flash128K: return size == 131072;
        case gba::SaveType::Eeprom: return size == 512 || size == 8192;
        default: return false;
    }
}

// Runs before prepare_console, which dereferences boot.rom without a check of its own; a null ROM
// or BIOS is refused here.
void verify_assets(const GbaNetplayBoot& boot) {
    // The session fills the digest it demands; without one nothing is verified.
    const bool bios = boot.bios != nullptr && !boot.expected_bios_sha1.empty() && boot.bios->sha1_hex == boot.expected_bios_sha1;
    // The ROM is hashed afresh from its bytes, while the BIOS check compares the digest already
    // stored with the image.
    const bool rom = boot.rom != nullptr && gba::sha1(boot.rom->data(), boot.rom->size()).hex() == boot.rom_sha1;
    if (!bios || !rom) throw std::invalid_argument("netplay asset verification failed");
    if (!valid_netplay_save(boot.save_type, boot.save_size)) throw std::invalid_argument("invalid netplay save hardware");
}

// One link joins all machines, and machine ids equal their index. With two players the result is
// machines 0 and 1, one link over {0, 1}, and seats {ports[0], ports[1]}.
GbaSessionConfig session_config(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
    GbaSessionConfig config;
    GbaLinkGroup link;
    link.medium = launch.device;
    for (u32 i = 0; i < launch.players; ++i) {
        GbaMachineDescriptor machine;
        machine.machine_id = i;
        machine.program_identity = launch.title_id;
        machine.cartridge_identity = boot.rom_sha1;
        machine.boot_source = 0;
        config.machines.push_back(machine);
        link.machine_ids.push_back(i);
    }
    config.links.push_back(link);
    for (u32 s = 0; s < launch.players; ++s) config.seats.push_back(launch.ports[s]);
    return config;
}

void prepare_console(GbaInstance& console, const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
    console.ppu->set_rasterization_enabled(false);
    gba::GbaBus& bus = *console.bus;
    bus.bios = boot.bios;
    // By reference: every console reads the one prepared image.
    bus.set_rom(boot.rom->data(), boot.rom->size(), boot.rom_sha1);
    // The save hardware is set up here for every console, not just the local one, because the
    // start-up exchange later installs each player's save into the matching console. Both Flash
    // types share a call and differ by size alone.
    switch (static_cast<gba::SaveType>(boot.save_type)) {
        case gba::SaveType::Sram: bus.save.configure_sram(boot.save_size); break;
        case gba::SaveType::Flash64K:
        case gba::SaveType::Flash128K: bus.save.configure_flash(boot.save_size); break;
        case gba::SaveType::Eeprom: bus.save.configure_eeprom(boot.save_size); break;
        default: throw std::invalid_argument("netplay cartridge save type is not configured");
    }
    // The hook runs last, so it sees a console with BIOS, ROM and save hardware in place, and it
    // runs once per console.
    if (launch.setup_instance != nullptr) launch.setup_instance(console);
}

}  // namespace

std::filesystem::path gba_netplay_checkpoint_path(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
    std::filesystem::path path = launch.checkpoint_path;
    if (path.empty())
        path = std::filesystem::path(boot.base_directory) / "netplay" /
               ("session-" + std::to_string(launch.session) + ".paired");
    // Absolute first: a bare file name has no parent folder to create.
    path = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    // The path is canonical by now, as same_file_path requires. Without this check a checkpoint
    // path naming the save, ROM or BIOS would let the checkpoint overwrite it.
    for (const std::string* other : {&boot.save_path, &boot.rom_path, &boot.bios_path})
        if (same_file_path(path, *other))
            throw std::invalid_argument("paired checkpoint must not replace a cartridge save, ROM or BIOS");
    return path;
}

// Peers and archives must agree on this text byte for byte: it is written into the start-up blobs
// and checked when a checkpoint is resumed. Changing a field, its order or a separator therefore
// makes existing checkpoints unusable.
std::string gba_netplay_identity_text(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
    std::string text = launch.device == 1 ? "gba-wireless/1:" : "gba-cable/1:";
    text += launch.title_id + ":" + launch.build_identity + ":" + boot.rom_sha1 + ":" +
            (boot.bios != nullptr ? boot.bios->sha1_hex : std::string()) + ":" + std::to_string(boot.save_type) + ":" +
            std::to_string(boot.save_size) + ":" + gba_netplay_seat_identity(launch) + ":native-lle";
    // Appended only when set, so a run with a budget of 0 keeps the plain text and does not match
    // a run with a budget of 4.
    if (launch.link_lookahead != 0) text += ":link-lookahead=" + std::to_string(launch.link_lookahead);
    return text;
}

u32 gba_netplay_identity_number(const std::string& identity) {
    const gba::Sha1Digest d = gba::sha1(identity.data(), identity.size());
    // Each byte is widened before its shift, since a u8 would promote to int and a high byte
    // shifted by 24 could reach the sign bit. Digest bytes 01 02 00 00 give 0x201, which is 513.
    const u32 n = static_cast<u32>(d.bytes[0]) | static_cast<u32>(d.bytes[1]) << 8 |
                  static_cast<u32>(d.bytes[2]) << 16 | static_cast<u32>(d.bytes[3]) << 24;
    return n != 0 ? n : 1;
}

// The console's save hardware must already be configured. Nothing in the console changes until the
// whole file has been read.
void gba_load_netplay_player_save(GbaInstance& console, u32 save_type, const std::string& path) {
    fileio::UniqueFd fd;
    u64 size = 0;
    // Regular files only: a FIFO would block the read and a directory is no save.
    if (fileio::open_regular(path, fd, size) != fileio::OpenResult::Ok)
        throw std::runtime_error("cannot open player's save: " + path);
    if (size == 0 || size > kLargestSave) throw std::runtime_error("invalid player save length");
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    if (!fileio::read_exact_at(fd.get(), bytes.data(), size, 0)) throw std::runtime_error("cannot read player's save");
    gba::GbaSave& save = console.bus->save;
    bool loaded = false;
    switch (static_cast<gba::SaveType>(save_type)) {
        case gba::SaveType::Sram: loaded = save.load_sram_bytes(bytes.data(), size); break;
        case gba::SaveType::Eeprom: loaded = save.load_eeprom_bytes(bytes.data(), size); break;
        // Both Flash types land here; in the start sequence any other type has already been
        // refused by verify_assets.
        default: loaded = save.load_flash_bytes(bytes.data(), size); break;
    }
    if (!loaded) throw std::runtime_error("player save does not fit the cartridge");
    // The image now equals the file just read, so loading it must not count as a change.
    save.dirty = false;
}

GbaNetplayRunStart gba_start_netplay_run(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot,
                                         const std::string& opening_path) {
    validate_gba_netplay_launch(launch);
    GbaNetplayRunStart start;
    start.checkpoint_path = gba_netplay_checkpoint_path(launch, boot);
    std::filesystem::create_directories(start.checkpoint_path.parent_path());
    verify_assets(boot);

    start.session = std::make_unique<GbaMultiplayerSession>(session_config(launch, boot));
    start.session->lookahead = 1;
    start.session->lookahead_budget = launch.link_lookahead;
    // Has to precede the save load and the resume below, which both work on configured consoles.
    for (const auto& console : start.session->instances()) prepare_console(*console, launch, boot);

    const bool resume = !launch.resume_path.empty();
    if (!resume && !opening_path.empty()) start.opening = read_netplay_opening(opening_path, launch.players);
    // Only the local seat's save is read from disk. An opening that yields no rows still lets the
    // save load, and a save path with no entry is skipped without an error.
    if (!resume && start.opening.empty() && !boot.save_path.empty()) {
        std::error_code ec;
        // symlink_status: a dangling link still names an entry, which then fails to open.
        if (std::filesystem::exists(std::filesystem::symlink_status(boot.save_path, ec)))
            gba_load_netplay_player_save(start.session->input_machine(launch.seat), boot.save_type, boot.save_path);
    }
    (void)start.session->save_state();

    GbaNetplayMatchOptions& m = start.match;
    m.session.slot_count = static_cast<u8>(launch.players);
    m.session.local_slot = static_cast<u8>(launch.seat);
    m.session.observer_param = 0;
    m.session.input_delay = static_cast<u8>(launch.input_delay);
    m.session.extra_input_window = 3;
    m.session.session_id = launch.session;
    m.session.key = 0x5441524E;  // "TARN"
    // One bit per player: three players give (1 << 3) - 1 = 7, seats 0 to 2.
    m.session.expected_mask = (1u << launch.players) - 1u;
    m.identity = gba_netplay_identity_text(launch, boot);
    m.identity_number = gba_netplay_identity_number(m.identity);
    m.rtc_seed = static_cast<s64>(std::time(nullptr));
    m.prediction = launch.prediction;
    m.rollback = launch.rollback;
    m.raised_delay_floor = launch.raised_delay_floor;
    m.frame_limit = boot.frame_limit > 0 ? static_cast<u32>(boot.frame_limit) : 0;

    // Comes after the identity is built, because the archive is checked against it. The state is
    // loaded only if the archive was accepted, and error holds the text of whichever call failed.
    if (resume) {
        GbaConfirmedCheckpoint checkpoint;
        std::string error;
        if (!gba_load_checkpoint_archive(launch.resume_path.string(), m.identity, checkpoint, &error) ||
            !start.session->load_state(checkpoint.state, &error))
            throw std::runtime_error("cannot resume paired session: " + error);
        m.paired = true;
    }

    start.view_width = gba_netplay_view_width(launch.view, 0, 0, launch.view_policy.max_width);
    // The resolution is raised to at least 1 while still signed; a -1 cast first would become
    // 4294967295.
    start.presentation = std::make_unique<GbaNetplayPresentation>(
        launch.view_policy, boot.affine_filter, static_cast<u32>(std::max(1, boot.internal_resolution)));
    start.presentation->request_width(start.view_width);
    return start;
}

}  // namespace vantle
