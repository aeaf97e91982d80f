// "qel_online.ini": the player's name and the room server, beside the program.
#pragma once

#include <filesystem>
#include <string>

namespace qel::online {

// Sets `name` (first 15 characters) and `server` from the file's non-empty values; a missing
// file leaves both.
void read_settings(const std::filesystem::path& path, std::string& name, std::string& server);
// Replaces the file whole through a temporary file; false (and a line on standard error) when
// that fails, the old file then kept.
bool write_settings(const std::filesystem::path& path, const std::string& name, const std::string& server);

}  // namespace qel::online
