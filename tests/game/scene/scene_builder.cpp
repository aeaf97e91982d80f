// The scene console: guest memory written through the game's address map.

#include "scene_builder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "common/bytes.h"
#include "scene/scene_reader.h"

namespace scenetest {

namespace {

// Lays out a console's memory by hand and turns it into a job the renderer can draw. Guest writes
// go through locate, which maps an address to EWRAM, IWRAM or the cartridge, while registers,
// palette and OAM are stored straight into the bus. Objects are built as model, entity, then
// instance, because each step stores the address returned by the one before. make_job reads that
// memory back through the scene reader and draw_picture draws its bands, so the scene has to be
// complete by then.
constexpr u64 kCartBytes = 16u << 20;

// 16.16 fixed point: 1.5 becomes 98304. Values beyond about 32768 either way do not fit the s32.
s32 fixed(float v) { return static_cast<s32>(std::lround(static_cast<double>(v) * 65536.0)); }

}  // namespace

// The cartridge image is attached as the bus's plain image: the renderer reads nothing else of
// the cartridge, and the bus's cartridge set-up scans the whole image for devices.
SceneConsole::SceneConsole() : bus_(std::make_unique<gba::GbaBus>()), rom_(kCartBytes, 0) {
    bus_->rom_data = rom_.data();
    bus_->rom_size = rom_.size();
    io(kDISPCNT, kCityDispcnt);
}

void SceneConsole::set_rom_size(u64 size) {
    // Resizing may move the buffer, so the bus needs the pointer again, and pointers obtained from
    // locate earlier no longer hold.
    rom_.resize(size);
    bus_->rom_data = rom_.data();
    bus_->rom_size = rom_.size();
}

// The whole range must lie inside one memory: four bytes at 0x0203'FFFE end at 0x0204'0002 and
// throw. The end is computed in 64 bits so that an address near the top of the u32 range cannot
// wrap to a small one.
u8* SceneConsole::locate(u32 address, u32 length) {
    const u64 end = u64{address} + length;
    if (address >= 0x0200'0000 && end <= 0x0204'0000) return bus_->ewram + (address - 0x0200'0000);
    if (address >= 0x0300'0000 && end <= 0x0300'8000) return bus_->iwram + (address - 0x0300'0000);
    if (address >= 0x0800'0000 && end - 0x0800'0000 <= rom_.size()) return rom_.data() + (address - 0x0800'0000);
    throw std::out_of_range("scene write outside the console's memories");
}

void SceneConsole::write8(u32 address, u32 value) { store_le<1>(locate(address, 1), value); }
void SceneConsole::write16(u32 address, u32 value) { store_le<2>(locate(address, 2), value); }
void SceneConsole::write32(u32 address, u32 value) { store_le<4>(locate(address, 4), value); }
void SceneConsole::write_bytes(u32 address, const u8* data, u32 length) {
    std::copy(data, data + length, locate(address, length));
}

void SceneConsole::io(u32 offset, u16 value) {
    bus_->io.regs[offset] = static_cast<u8>(value);
    bus_->io.regs[offset + 1] = static_cast<u8>(value >> 8);
}

u16 SceneConsole::io_value(u32 offset) const {
    return static_cast<u16>(bus_->io.regs[offset] | bus_->io.regs[offset + 1] << 8);
}

void SceneConsole::camera(float x, float y, float height, float zoom) {
    camera_raw(fixed(x), fixed(y), fixed(height), fixed(zoom));
}

void SceneConsole::camera_raw(s32 x, s32 y, s32 height, s32 zoom) {
    write32(kCameraX, static_cast<u32>(x));
    write32(kCameraY, static_cast<u32>(y));
    write32(kCameraHeight, static_cast<u32>(height));
    write32(kZoom, static_cast<u32>(zoom));
}

void SceneConsole::bg_colour(u32 index, u16 bgr555) { store_le<2>(bus_->palette + 2 * index, bgr555); }
void SceneConsole::sprite_colour(u32 index, u16 bgr555) { store_le<2>(bus_->palette + 0x200 + 2 * index, bgr555); }

u32 SceneConsole::alloc(u32 bytes) {
    const u32 at = heap_;
    // Rounding up to a multiple of 4 keeps blocks word-aligned: 50 bytes take 52. heap_ has
    // already moved when the check below throws, so later calls throw as well.
    heap_ += (bytes + 3) & ~3u;
    if (heap_ > 0x0204'0000) throw std::length_error("scene heap full");
    return at;
}

u32 SceneConsole::rom_alloc(u32 bytes) {
    const u32 at = rom_heap_;
    rom_heap_ += (bytes + 3) & ~3u;
    if (u64{rom_heap_} - 0x0800'0000 > rom_.size()) throw std::length_error("scene cartridge full");
    return at;
}

SceneConsole::Ground SceneConsole::ground(s32 width, s32 height, u32 shift, u32 block_rows, u32 blocks, u32 tiles) {
    Ground g;
    // Two bytes per cell, 2^shift cells per row: shift 5 with 4 rows needs 256 bytes. Blocks lie
    // exactly 50 bytes apart, since only the table's total is rounded up.
    g.block_map = alloc(2 * (block_rows << shift));
    g.block_table = alloc(50 * blocks);
    g.tiles = alloc(64 * tiles);
    write32(kMapWidth, static_cast<u32>(width));
    write32(kMapHeight, static_cast<u32>(height));
    write32(kBlockMap, g.block_map);
    write32(kBlockTable, g.block_table);
    write32(kTileGraphics, g.tiles);
    write8(kBlockShift, shift);
    return g;
}

std::array<s32, 6> model_bounds(const std::vector<FaceSpec>& faces) {
    // Minimums start high and maximums low so that the first vertex replaces them; an empty list
    // returns these start values. For z, b[2] stays 0 and b[5] starts at 0. A single vertex (3, 5,
    // 7) gives {3, -5, 0, 3, -5, 7}.
    std::array<s32, 6> b = {32767, 32767, 0, -32768, -32768, 0};
    for (const FaceSpec& f : faces) {
        for (int i = 0; i < f.count; ++i) {
            const s32 x = f.v[i][0], y = -f.v[i][1], z = f.v[i][2];
            b[0] = std::min(b[0], x);
            b[1] = std::min(b[1], y);
            b[3] = std::max(b[3], x);
            b[4] = std::max(b[4], y);
            b[5] = std::max(b[5], z);
        }
    }
    return b;
}

namespace {

std::vector<u8> face_bytes(const std::vector<FaceSpec>& faces) {
    std::vector<u8> out;
    for (const FaceSpec& f : faces) {
        const bool textured = (f.kind & 0x10) != 0;
        // The number of vertices comes from kind here but from count in model_bounds, so a
        // FaceSpec must carry the same number in both, at most 4.
        const int n = f.kind & 7;
        // Four head bytes, six per vertex and two more per textured vertex: a flat triangle takes
        // 22 bytes, a textured quad 36.
        const size_t size = 4 + 6 * static_cast<size_t>(n) + (textured ? 2 * static_cast<size_t>(n) : 0);
        const size_t at = out.size();
        out.resize(at + size);
        out[at] = static_cast<u8>(size);
        out[at + 1] = f.texture;
        out[at + 2] = f.colour;
        out[at + 3] = f.kind;
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) store_le<2>(&out[at + 4 + 6 * i + 2 * k], static_cast<u16>(f.v[i][k]));
            if (textured) {
                out[at + 4 + 6 * n + 2 * i] = f.uv[i][0];
                out[at + 4 + 6 * n + 2 * i + 1] = f.uv[i][1];
            }
        }
    }
    return out;
}

}  // namespace

u32 SceneConsole::add_model(const std::vector<FaceSpec>& faces) { return add_model({faces, faces, faces, faces}); }

u32 SceneConsole::add_model(const std::array<std::vector<FaceSpec>, 4>& lists) {
    const u32 model = alloc(72);
    std::array<s32, 6> bounds = {32767, 32767, 0, -32768, -32768, 0};
    for (u32 k = 0; k < 4; ++k) {
        const std::vector<u8> bytes = face_bytes(lists[k]);
        const u32 list = alloc(static_cast<u32>(bytes.size()) + 4);
        write_bytes(list, bytes.data(), static_cast<u32>(bytes.size()));
        write32(model + 0x38 + 4 * k, list);
        const std::array<s32, 6> b = model_bounds(lists[k]);
        // One box covers all four lists. An empty list leaves it unchanged, since its bounds are
        // the start values.
        for (int i = 0; i < 3; ++i) bounds[i] = std::min(bounds[i], b[i]);
        for (int i = 3; i < 6; ++i) bounds[i] = std::max(bounds[i], b[i]);
    }
    write16(model + 0x34, static_cast<u32>(lists[0].size()));
    model_bounds_.emplace_back(model, bounds);
    return model;
}

u32 SceneConsole::add_entity(u32 model, u32 small_table, u32 large_table) {
    const u32 entity = alloc(16);
    write32(entity + 4, model);
    write32(entity + 8, small_table);
    write32(entity + 0xC, large_table);
    return entity;
}

u32 SceneConsole::add_instance(u32 entity, float x, float y, float z, u8 variant, u8 facing) {
    // The model address is read back from the entity and looked up among those add_model recorded;
    // a model laid out by other means gets all-zero bounds.
    const u32 model = load_le<4>(locate(entity + 4, 4));
    std::array<s32, 6> bounds{};
    for (const auto& [m, b] : model_bounds_) {
        if (m == model) bounds = b;
    }
    return add_instance_with_bounds(entity, x, y, z, variant, facing, bounds);
}

u32 SceneConsole::add_instance_with_bounds(u32 entity, float x, float y, float z, u8 variant, u8 facing,
                                           const std::array<s32, 6>& bounds) {
    const u32 node = alloc(32);
    const u32 rec = alloc(24);
    for (u32 i = 0; i < 6; ++i) write32(rec + 4 * i, static_cast<u32>(bounds[i]));
    write32(node + 0x00, entity);
    write32(node + 0x04, static_cast<u32>(fixed(x)));
    write32(node + 0x08, static_cast<u32>(fixed(y)));
    write32(node + 0x0C, static_cast<u32>(fixed(z)));
    write32(node + 0x10, rec);
    write32(node + 0x14, 0);
    write8(node + 0x1E, variant);
    write8(node + 0x1F, facing);
    // The first node goes into the game's head variable, each later one into the link at 0x14 of
    // the node before it. The new node's own link is 0 and ends the list.
    if (nodes_.empty()) {
        write32(kListHead, node);
    } else {
        write32(nodes_.back() + 0x14, node);
    }
    nodes_.push_back(node);
    return node;
}

void SceneConsole::sprite(int e, u16 attr0, u16 attr1, u16 attr2) {
    // Only the first six of the entry's eight bytes are written; the last two hold affine
    // parameters, so sprite and affine may be called in either order.
    u8* p = bus_->oam + 8 * e;
    store_le<2>(p, attr0);
    store_le<2>(p + 2, attr1);
    store_le<2>(p + 4, attr2);
}

void SceneConsole::affine(int g, s16 pa, s16 pb, s16 pc, s16 pd) {
    const s16 params[4] = {pa, pb, pc, pd};
    // The group is spread over entries 4g to 4g + 3: for group 1, pa lies at offset 38 and pd at
    // 62.
    for (int k = 0; k < 4; ++k) store_le<2>(bus_->oam + 8 * (4 * g + k) + 6, static_cast<u16>(params[k]));
}

SceneJob make_job(const SceneConsole& console, s32 width, s32 height, int bands, Picture* picture) {
    SceneJob out;
    qelscene::BandJob& job = out.job;
    job.memory = qelscene::memory_of(console.bus());
    job.view.width = width;
    job.view.height = height;
    if (!qelscene::read_view(job.memory, &job.view)) throw std::runtime_error("scene camera not readable");
    out.instances.resize(512);
    const int n = qelscene::read_instances(job.memory, out.instances.data(), 512);
    if (n < 0) throw std::runtime_error("scene object list broken");
    out.instances.resize(static_cast<size_t>(n));
    job.layout = qelscene::make_layout(width, height);
    job.bus = &console.bus();
    job.dispcnt = console.io_value(kDISPCNT);
    job.bldcnt = console.io_value(kBLDCNT);
    job.bldy = console.io_value(kBLDY);
    job.sprite_oam = console.bus().oam;
    job.sprite_shift = console.sprite_shift;
    job.instances = out.instances.data();
    job.instance_count = n;
    job.show_player = console.show_player;
    job.bands = bands;
    // A negative band count would convert to a huge size, so it is taken as 0.
    out.cuts.resize(static_cast<size_t>(std::max(bands, 0)));
    qelscene::cut_bands(job, out.cuts.data());
    job.cuts = out.cuts.data();
    picture->width = width;
    picture->height = height;
    picture->frame.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    picture->depth.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
    // The job points into the caller's picture and into out's vectors. Returning out keeps the
    // vectors' buffers, but the picture must outlive the job and not be resized meanwhile.
    job.frame = picture->frame.data();
    job.depth = picture->depth.data();
    return out;
}

Picture draw_picture(const SceneConsole& console, s32 width, s32 height, int bands, bool threaded, bool kept_depth) {
    Picture picture;
    SceneJob scene = make_job(console, width, height, bands, &picture);
    if (!kept_depth) scene.job.depth = nullptr;
    if (!threaded) {
        for (int b = 0; b < bands; ++b) qelscene::draw_band(scene.job, b);
        return picture;
    }
    std::vector<std::thread> threads;
    // The threads share one job by reference, so they are joined before scene goes out of scope; b
    // is copied because the loop changes it.
    for (int b = 0; b < bands; ++b) threads.emplace_back([&scene, b] { qelscene::draw_band(scene.job, b); });
    for (std::thread& t : threads) t.join();
    return picture;
}

}  // namespace scenetest
