// The RAM-copied part of the finder benchmark's image. Laid out at its RAM address: veneers and
// the shared callee first, then callbacks, setters and registering functions in turn, each
// registering function passing callbacks to the shared callee and to a veneer, with callback
// tables between them; a dispatcher at the end calls every registering function with a
// callback in r0. Deterministic for a seed.
#include <algorithm>
#include <vector>

#include "finder_image_gen.h"

namespace finder_bench {

namespace {

constexpr u32 kRegistering = 500;  // each calls the shared callee twice

struct PartWriter {
    std::vector<u8>& bytes;
    u32 offset;  // image offset of the part
    u32 dest;    // RAM address of the part
    u32 at = 0;  // next free RAM address

    void half(u32 addr, u32 v) {
        bytes[offset + (addr - dest)] = static_cast<u8>(v);
        bytes[offset + (addr - dest) + 1] = static_cast<u8>(v >> 8);
    }
    void word(u32 addr, u32 v) {
        half(addr, v & 0xFFFF);
        half(addr + 2, v >> 16);
    }
    void emit(u32 v) {
        half(at, v);
        at += 2;
    }
    void align4() {
        if (at % 4 != 0) emit(0x46C0);  // nop
    }
    void bl(u32 target) {
        const u32 delta = target - (at + 4);
        emit(0xF000 | ((delta >> 12) & 0x7FF));
        emit(0xF800 | ((delta >> 1) & 0x7FF));
    }
    // ldr rd, [pc, #...] to a pool slot, patched once the pool is placed.
    u32 ldr_slot(u32 rd) {
        const u32 site = at;
        emit(0x4800 | rd << 8);
        return site;
    }
    void patch_ldr(u32 site, u32 literal) { half(site, 0x4800 | (bytes_at(site) & 0x0700) | (literal - ((site + 4) & ~3u)) / 4); }
    u32 bytes_at(u32 addr) const { return bytes[offset + (addr - dest)] | bytes[offset + (addr - dest) + 1] << 8; }
};

struct Lcg {
    u64 state;
    u32 below(u32 n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<u32>((state >> 33) % n);
    }
};

}  // namespace

RamCopiedPart add_ram_copied_part(GeneratedImage& image, u32 size_bytes, u32 dest, u64 seed) {
    RamCopiedPart part;
    part.dest = dest;
    part.size = size_bytes;
    const u32 offset = static_cast<u32>(image.bytes.size()) - size_bytes;
    part.source = image.base + offset;
    std::fill(image.bytes.begin() + offset, image.bytes.end(), u8{0});
    PartWriter w{image.bytes, offset, dest, dest};
    Lcg r{seed};

    const u32 veneers = w.at;
    for (u32 reg = 0; reg < 4; ++reg) w.emit(0x4700 | reg << 3);  // bx r0 .. bx r3
    part.shared_callee = w.at;
    for (u32 v : {0xB510u, 0x2000u, 0x1C41u, 0x0082u, 0x2300u, 0xBD10u}) w.emit(v);  // push {r4, lr} ... pop {r4, pc}

    std::vector<u32> callbacks;
    std::vector<u32>& registering = part.registering;
    u32 variable = 0x0300'4000;
    for (u32 i = 0; i < kRegistering && w.at + 0x200 < dest + size_bytes - 0x2000; ++i) {
        // Two callbacks with a prologue and a little arithmetic.
        for (int k = 0; k < 2; ++k) {
            w.align4();
            callbacks.push_back(w.at);
            w.emit(0xB510);
            const u32 body = 3 + r.below(6);
            for (u32 j = 0; j < body; ++j) w.emit(0x1C00 | r.below(8) << 6 | r.below(8) << 3 | r.below(4));  // adds
            w.emit(0xBD10);
        }
        // A setter of its own RAM variable.
        w.align4();
        w.emit(0x4801);  // ldr r0, [pc, #4]
        w.emit(0x6001);  // str r1, [r0]
        w.emit(0x4770);
        w.emit(0x46C0);
        w.word(w.at, variable);
        w.at += 4;
        variable += 4;
        // A table of four callbacks, when there are enough.
        if (callbacks.size() >= 4 && i % 4 == 0) {
            for (u32 k = 0; k < 4; ++k) {
                w.word(w.at, callbacks[callbacks.size() - 4 + k] | 1);
                w.at += 4;
            }
        }
        // The registering function: two calls of the shared callee and one through a veneer.
        w.align4();
        registering.push_back(w.at);
        w.emit(0xB500);  // push {lr}
        const u32 a = w.ldr_slot(0);
        w.bl(part.shared_callee);
        const u32 b = w.ldr_slot(0);
        w.bl(part.shared_callee);
        const u32 c = w.ldr_slot(1);
        w.bl(veneers + 2);  // bx r1
        w.emit(0xBD00);     // pop {pc}
        w.align4();
        const u32 pool = w.at;
        const u32 pick = static_cast<u32>(callbacks.size()) - 2;
        w.word(pool, callbacks[pick] | 1);
        w.word(pool + 4, callbacks[r.below(static_cast<u32>(callbacks.size()))] | 1);
        w.word(pool + 8, callbacks[pick + 1] | 1);
        w.patch_ldr(a, pool);
        w.patch_ldr(b, pool + 4);
        w.patch_ldr(c, pool + 8);
        w.at += 12;
        part.shared_calls += 2;
    }

    // Dispatchers of up to 50 registering functions each (a literal pool stays within reach of
    // its loads), and the entry that calls every dispatcher. Each registering function gets a
    // callback in r0.
    constexpr size_t kPerDispatcher = 50;
    std::vector<u32> dispatchers;
    for (size_t first = 0; first < registering.size(); first += kPerDispatcher) {
        w.align4();
        dispatchers.push_back(w.at);
        w.emit(0xB500);
        std::vector<u32> sites;
        for (size_t i = first; i < std::min(registering.size(), first + kPerDispatcher); ++i) {
            sites.push_back(w.ldr_slot(0));
            w.bl(registering[i]);
        }
        w.emit(0xBD00);
        w.align4();
        for (const u32 site : sites) {
            w.word(w.at, callbacks[r.below(static_cast<u32>(callbacks.size()))] | 1);
            w.patch_ldr(site, w.at);
            w.at += 4;
        }
    }
    w.align4();
    part.entry = w.at;
    w.emit(0xB500);
    for (const u32 d : dispatchers) w.bl(d);
    w.emit(0xBD00);
    return part;
}

}  // namespace finder_bench
