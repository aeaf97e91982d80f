// The netplay run's scripted key rows, read from text files that environment variables name:
// the opening every peer plays locally before the match (seat, first tick, last tick, keys) and
// the local player's input script (first tick, last tick, keys). Keys are active high, masked
// to 10 bits, written in any base the standard unsigned conversion takes ("0x20", "010").
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace vantle {

struct GbaNetplayOpeningRow {
    u32 seat = 0;
    u32 first = 0;
    u32 last = 0;
    u16 keys = 0;
};

struct GbaNetplayScriptRow {
    u32 first = 0;
    u32 last = 0;
    u16 keys = 0;
};

// Rows until reading fails. Throws std::runtime_error "cannot read netplay opening: <path>"
// when the file does not open (each peer would otherwise start the match differently), and
// std::invalid_argument "invalid netplay opening row" for a seat past `players`, last < first
// or last > 999999.
std::vector<GbaNetplayOpeningRow> read_netplay_opening(const std::string& path, u32 players);
// One past the largest last tick; 0 without rows.
u32 netplay_opening_length(const std::vector<GbaNetplayOpeningRow>& rows);
// The keys of every seat at tick t (a later row overrides an earlier one).
void netplay_opening_keys(const std::vector<GbaNetplayOpeningRow>& rows, u32 tick, std::vector<u16>& keys);

// Rows until reading fails; a file that does not open gives none. No row is checked.
std::vector<GbaNetplayScriptRow> read_netplay_script(const std::string& path);

// The local keys of a scripted run.
class GbaNetplayScript {
public:
    explicit GbaNetplayScript(std::vector<GbaNetplayScriptRow> rows);
    // The first row holding t; else 0 up to the script's end; else the live keys.
    u16 keys(u32 tick, u16 live) const;
    u32 end() const { return end_; }

private:
    std::vector<GbaNetplayScriptRow> rows_;
    u32 end_ = 0;
};

}  // namespace vantle
