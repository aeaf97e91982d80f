// Writes the city stand-in cartridge: the street scene laid out by the scene builder (its
// 16 MiB cartridge part as it is, its work RAM, video memory and registers as a table the
// guest copies on entering the city view), with the stand-in's code over the start of the
// image. With --retail-menu the image also carries the eight menu words of the retail game,
// so the game's ROM preparation recognises it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "programs/city/city_blob.h"
#include "scene_builder.h"

namespace {

// Builds a cartridge image in memory and writes it out in one go at the end. The scene's own
// cartridge data comes first, then the code at offset 0, then a table with its data at
// kBlobOffset, and last the optional menu words. Each addition first checks that its target range
// is still zero, so these checks depend on running in this order. A failed check ends the program
// with status 1 before the output file is opened.
constexpr u32 kBlobOffset = CITY_BLOB_ADDRESS - 0x0800'0000;

void put32(std::vector<u8>& image, std::size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<u8>(value >> (8 * i));
}

u32 word_at(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
u32 ewram_word(const gba::GbaBus& bus, u32 address) { return word_at(bus.ewram + (address - 0x0200'0000)); }

// The range must lie inside the image, since the index is not checked here; callers establish that
// first.
bool region_is_free(const std::vector<u8>& image, std::size_t from, std::size_t bytes) {
    for (std::size_t i = from; i < from + bytes; ++i)
        if (image[i] != 0) return false;
    return true;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "city_standin_image: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: city_standin_image CODE.gba OUT.gba [--retail-menu]");
    const bool retail_menu = argc > 3 && std::strcmp(argv[3], "--retail-menu") == 0;
    std::ifstream code_file(argv[1], std::ios::binary);
    const std::vector<u8> code((std::istreambuf_iterator<char>(code_file)), std::istreambuf_iterator<char>());
    if (code.empty()) return fail(std::string("cannot read ") + argv[1]);

    scenetest::SceneConsole scene;
    scenetest::build_street(scene);
    std::vector<u8> image = scene.rom();
    // The size limit is tested first, so the scan stays within the 16 MiB image.
    if (code.size() > 0x10'0000 || !region_is_free(image, 0, code.size())) return fail("code overlaps the scene's cartridge data");
    std::copy(code.begin(), code.end(), image.begin());

    const gba::GbaBus& bus = scene.bus();
    CityBlob table{};
    table.magic = CITY_BLOB_MAGIC;
    struct Source {
        u32 dest;
        const u8* bytes;
        u32 size;
    };
    const Source sources[] = {{0x0200'0000, bus.ewram, gba::GbaBus::kEwramBytes},
                              {0x0300'0000, bus.iwram, 0x100},  // the game variables only
                              {0x0500'0000, bus.palette, gba::GbaBus::kPaletteBytes},
                              {0x0600'0000, bus.vram, gba::GbaBus::kVramBytes},
                              {0x0700'0000, bus.oam, gba::GbaBus::kOamBytes}};
    // Rounds the table size up to a multiple of four, so that the data starts on a word boundary;
    // a size of 101 would give 104.
    std::size_t at = (sizeof table + 3) & ~std::size_t{3};
    std::vector<u8> data;
    for (const Source& s : sources) {
        CityRegion& r = table.regions[table.region_count++];
        r.dest = s.dest;
        r.bytes = s.size;
        // Offsets count from the start of the table, and this one is taken before the region's
        // bytes are appended. The first region gets `at`; the third lies 0x100 after the second,
        // the length of the work RAM part.
        r.offset = static_cast<u32>(at + data.size());
        data.insert(data.end(), s.bytes, s.bytes + s.size);
    }
    for (u32 offset = 0; offset <= 0x56; offset += 2) {
        const u16 value = scene.io_value(offset);
        // Registers holding zero are left out to save entries, but offset 0, the display control
        // register, is recorded even when it is zero.
        if (value == 0 && offset != 0) continue;
        if (table.io_count == CITY_MAX_IO) return fail("too many registers");
        table.io[table.io_count++] = CityIo{static_cast<unsigned short>(offset), value};
    }
    // Follows the object list through the link at node + 0x14 until a zero link. The limit inside
    // the loop protects the array and also stops a list that never ends.
    for (u32 node = ewram_word(bus, CITY_LIST_HEAD); node != 0; node = ewram_word(bus, node + 0x14)) {
        if (table.node_count == CITY_MAX_NODES) return fail("too many objects");
        table.nodes[table.node_count++] = node;
    }
    table.camera_x_at_rest = static_cast<int>(word_at(bus.iwram + (CITY_CAMERA_X - 0x0300'0000)));

    const std::size_t blob_bytes = at + data.size();
    // The bounds test has to come first, because the scan on its right would otherwise read past
    // the image.
    if (kBlobOffset + blob_bytes > image.size() || !region_is_free(image, kBlobOffset, blob_bytes))
        return fail("the scene table overlaps the scene's cartridge data");
    std::memcpy(image.data() + kBlobOffset, &table, sizeof table);
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(kBlobOffset + at));

    if (retail_menu) {
        const struct {
            u32 offset, value;
        } words[] = {{0x332D4C, 0x3A}, {0x332D50, 3},  {0x332D58, 0x3E}, {0x332DE8, 0x3F},
                     {0x332F08, 0x52}, {0x334138, 0x3C}, {0x33413C, 4},   {0x334140, 0x08332554}};
        // Covers 0x332D00 up to 0x335400, more than the eight words need. It runs after the table
        // is in place, so table data reaching into this range is caught too.
        if (!region_is_free(image, 0x332D00, 0x2700)) return fail("the menu words overlap the scene's cartridge data");
        for (const auto& w : words) put32(image, w.offset, w.value);
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Also catches a file that could not be opened, since the stream stays failed through the
    // write.
    if (!out) return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
