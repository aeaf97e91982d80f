// ReplayHash and the identities it gives the replay header.
#include "debug/replay_hash.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include "debug/engine_revision.h"

namespace vantle::debug {
namespace {

// Hashes a byte stream in 8-byte lanes, and uses that hash to identify the running executable.
// update mixes full lanes into one accumulator and holds back up to 7 bytes for the next call;
// finish folds in the total length and those leftovers on a copy, so feeding can go on afterwards.
constexpr u64 kPrime1 = 0x9E3779B185EBCA87ull;
constexpr u64 kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr u64 kPrime3 = 0x165667B19E3779F9ull;

// Builds the lane in little-endian order by hand, so the value does not depend on the host's byte
// order or on alignment.
u64 load_lane(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

u64 mix_lane(u64 acc, u64 lane) { return std::rotl(acc + lane * kPrime2, 31) * kPrime1; }

}  // namespace

void ReplayHash::update(const void* data, u64 size) {
    const u8* p = static_cast<const u8*>(data);
    total_ += size;
    // Completes a held lane first. Feeding 3 bytes and then 13 takes 5 to fill the lane and mixes
    // the other 8 directly, the same two lanes as one 16-byte call.
    if (pending_count_ != 0) {
        while (size != 0 && pending_count_ < 8) {
            pending_[pending_count_++] = *p++;
            --size;
        }
        if (pending_count_ < 8) return;
        acc_ = mix_lane(acc_, load_lane(pending_));
        pending_count_ = 0;
    }
    for (; size >= 8; size -= 8, p += 8) acc_ = mix_lane(acc_, load_lane(p));
    for (; size != 0; --size) pending_[pending_count_++] = *p++;
}

u64 ReplayHash::finish() const {
    u64 acc = acc_ ^ (total_ * kPrime1);
    for (u32 i = 0; i < pending_count_; ++i) acc = std::rotl(acc ^ (pending_[i] * kPrime3), 11) * kPrime1;
    acc ^= acc >> 33;
    acc *= kPrime2;
    acc ^= acc >> 29;
    acc *= kPrime3;
    acc ^= acc >> 32;
    return acc;
}

u64 replay_hash(const void* data, u64 size) {
    ReplayHash h;
    h.update(data, size);
    return h.finish();
}

}  // namespace vantle::debug

namespace vantle {
namespace {

std::string hash_own_executable() {
    std::vector<char> path(32768);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    // readlink cuts a long path without an error and adds no terminator, so a result that fills
    // the space offered is treated as cut.
    if (n <= 0 || static_cast<size_t>(n) >= path.size() - 1) return "unknown";
    path[static_cast<size_t>(n)] = '\0';
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.data(), "rb"), std::fclose);
    if (!file) return "unknown";
    std::vector<u8> block(1 << 20);
    debug::ReplayHash hash;
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), file.get());
        hash.update(block.data(), got);
        // A short read means either end of file or an error; ferror below tells them apart.
        if (got < block.size()) break;
    }
    if (std::ferror(file.get())) return "unknown";
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.finish()));
    return text;
}

}  // namespace

const std::string& diagnostic_executable_hash() {
    static const std::string hash = hash_own_executable();
    return hash;
}

const std::string& diagnostic_engine_revision() {
    static const std::string revision = VANTLE_ENGINE_REVISION;
    return revision;
}

}  // namespace vantle
