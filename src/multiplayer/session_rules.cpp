/*
 * Checks a session configuration in three layers, each running the one before it and then adding
 * its own limits. The order matters: later layers read the first link and the first machine
 * without testing that they exist, relying on what has already passed. The first broken rule ends
 * the check, so a configuration with several faults reports just one.
 */
#include "multiplayer/session_rules.h"

#include <algorithm>
#include <set>

namespace vantle {

namespace {

// Returns false so that a caller can store the text and fail in one statement.
bool refuse(std::string* message, const char* text) {
    if (message != nullptr) *message = text;
    return false;
}

// Uppercase hex digits are refused, so one digest has a single spelling and identities can be
// compared as plain text.
bool is_cartridge_identity(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_machine(const GbaSessionConfig& config, u32 id) {
    return std::any_of(config.machines.begin(), config.machines.end(),
                       [id](const GbaMachineDescriptor& m) { return m.machine_id == id; });
}

}  // namespace

bool validate_session_config(const GbaSessionConfig& config, std::string* message) {
    if (config.machines.empty()) return refuse(message, "session has no machines");
    std::set<u32> seen;
    for (const GbaMachineDescriptor& m : config.machines) {
        // The insertion reports false when the ID is already in the set, which is how duplicates
        // are found here and in the sets below.
        if (!seen.insert(m.machine_id).second) return refuse(message, "duplicate machine ID");
        if (m.program_identity.empty()) return refuse(message, "missing program identity");
        if (m.boot_source >= 2) return refuse(message, "unknown boot source");
        // A machine with boot source 1 skips this test, so its cartridge identity may be empty.
        if (m.boot_source == 0 && !is_cartridge_identity(m.cartridge_identity))
            return refuse(message, "invalid cartridge identity");
    }
    // One set spans all links, so a machine can appear once in total, neither twice in one link
    // nor in two links.
    std::set<u32> on_port;
    for (const GbaLinkGroup& link : config.links) {
        if (link.medium >= 2) return refuse(message, "unknown link medium");
        if (link.machine_ids.size() < 2) return refuse(message, "link needs at least two machines");
        if (link.machine_ids.size() > 4 && link.medium == GbaLinkGroup::kCable)
            return refuse(message, "a GBA cable has at most four ports");
        for (u32 id : link.machine_ids) {
            if (!has_machine(config, id)) return refuse(message, "link names a missing machine");
            if (!on_port.insert(id).second) return refuse(message, "serial port attached twice");
        }
    }
    // Machines without a seat pass here; it is the next layer that demands a seat for each.
    std::set<u32> seated;
    for (u32 id : config.seats) {
        if (!has_machine(config, id)) return refuse(message, "input seat names a missing machine");
        if (!seated.insert(id).second) return refuse(message, "machine has duplicate input seats");
    }
    return true;
}

bool validate_multiplayer_mvp(const GbaSessionConfig& config, std::string* message) {
    if (!validate_session_config(config, message)) return false;
    const size_t n = config.machines.size();
    // Seats are already known to be distinct and to name existing machines, so an equal count
    // means exactly one seat per machine. The single link required here is what makes reading the
    // front link valid.
    if (n < 2 || n > 4 || config.seats.size() != n || config.links.size() != 1)
        return refuse(message, "multiplayer session requires two to four machines, one input seat each");
    const GbaLinkGroup& link = config.links.front();
    // Equal counts are enough for the same reason: the link's IDs are distinct and exist, so three
    // IDs for three machines leave none out.
    if (link.machine_ids.size() != n) return refuse(message, "every machine must share the selected serial medium");
    if (link.medium == GbaLinkGroup::kWireless && n != 2)
        return refuse(message, "wireless adapter sessions are qualified for two machines only");
    const GbaMachineDescriptor& first = config.machines.front();
    for (const GbaMachineDescriptor& m : config.machines) {
        if (m.boot_source != 0) return refuse(message, "Single-Pak multiboot is not implemented");
        // Comparing each machine with the first suffices to show that all of them match.
        if (m.program_identity != first.program_identity || m.cartridge_identity != first.cartridge_identity)
            return refuse(message, "cross-version cartridge linking is not implemented");
    }
    return true;
}

bool validate_cable_mvp(const GbaSessionConfig& config, std::string* message) {
    if (!validate_multiplayer_mvp(config, message)) return false;
    // The previous layer has ensured there is exactly one link to look at.
    if (config.links.front().medium != GbaLinkGroup::kCable) return refuse(message, "session is not a link cable");
    return true;
}

}  // namespace vantle
