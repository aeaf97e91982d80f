/*
 * Reads whitespace-separated rows that assign keys to tick ranges, and answers which keys hold at
 * a given tick. Opening rows name a seat and fill a key list for the whole session, while script
 * rows serve one player and fall back to live keys. Ranges include both end ticks.
 */
#include "multiplayer/netplay_run_rows.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/file_read.h"

namespace vantle {

namespace {

constexpr u32 kLastOpeningTick = 999999;

// Base 0 accepts hexadecimal, octal and decimal, so 0x10, 020 and 16 are the same. Text that is no
// number throws from stoul.
u16 key_bits(const std::string& token) { return static_cast<u16>(std::stoul(token, nullptr, 0) & 0x3FF); }

// A regular file's text, so that a FIFO or a directory never blocks or reads as empty.
bool read_text(const std::string& path, std::istringstream& out) {
    std::vector<u8> bytes;
    if (fileio::read_whole_file(path, bytes) != fileio::ReadResult::Ok) return false;
    out.str(std::string(bytes.begin(), bytes.end()));
    return true;
}

}  // namespace

std::vector<GbaNetplayOpeningRow> read_netplay_opening(const std::string& path, u32 players) {
    std::istringstream in;
    if (!read_text(path, in)) throw std::runtime_error("cannot read netplay opening: " + path);
    std::vector<GbaNetplayOpeningRow> rows;
    u32 seat = 0;
    u32 first = 0;
    u32 last = 0;
    std::string keys;
    while (in >> seat >> first >> last >> keys) {
        // The upper bound also keeps last + 1 from overflowing in netplay_opening_length.
        if (seat >= players || last < first || last > kLastOpeningTick)
            throw std::invalid_argument("invalid netplay opening row");
        rows.push_back({seat, first, last, key_bits(keys)});
    }
    return rows;
}

u32 netplay_opening_length(const std::vector<GbaNetplayOpeningRow>& rows) {
    u32 length = 0;
    // A length, not an index: rows 0-9 and 5-20 give 21.
    for (const GbaNetplayOpeningRow& r : rows) length = std::max(length, r.last + 1);
    return length;
}

// When rows for one seat overlap, the later row wins.
void netplay_opening_keys(const std::vector<GbaNetplayOpeningRow>& rows, u32 tick, std::vector<u16>& keys) {
    std::fill(keys.begin(), keys.end(), u16{0});
    for (const GbaNetplayOpeningRow& r : rows)
        if (r.first <= tick && tick <= r.last && r.seat < keys.size()) keys[r.seat] = r.keys;
}

std::vector<GbaNetplayScriptRow> read_netplay_script(const std::string& path) {
    std::istringstream in;
    std::vector<GbaNetplayScriptRow> rows;
    // Unlike an opening, an unreadable script yields no rows instead of throwing.
    if (!read_text(path, in)) return rows;
    u32 first = 0;
    u32 last = 0;
    std::string keys;
    while (in >> first >> last >> keys) rows.push_back({first, last, key_bits(keys)});
    return rows;
}

GbaNetplayScript::GbaNetplayScript(std::vector<GbaNetplayScriptRow> rows) : rows_(std::move(rows)) {
    for (const GbaNetplayScriptRow& r : rows_) end_ = std::max(end_, r.last);
}

// The first matching row wins. With rows 10-20 and 30-40, ticks 5 and 25 give no keys, and live
// keys take over from tick 41.
u16 GbaNetplayScript::keys(u32 tick, u16 live) const {
    for (const GbaNetplayScriptRow& r : rows_)
        if (r.first <= tick && tick <= r.last) return r.keys;
    if (!rows_.empty() && tick <= end_) return 0;
    return live;
}

}  // namespace vantle
