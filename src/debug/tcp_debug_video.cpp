// The display registers and the pictures. A picture reply is w x h x 3 bytes written as hex, so
// its size is known before anything is built: one over the reply cap (a high-resolution frame
// at a large scale) is refused before it is allocated.
#include <vector>

#include "debug/tcp_debug_commands.h"
#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"

namespace vantle::debug::commands {

namespace {

// One entry of the table that `ppu_state` walks; `name` becomes the JSON key as it stands.
struct DisplayRegister {
    const char* name;
    u32 offset;
    bool wide;  // a 32-bit reference point read as two halves
};

// Replies list the registers in table order. A `wide` entry covers its own offset and the halfword
// after it, so bg2x takes 0x28 and 0x2A and the next entry starts at 0x2C.
constexpr DisplayRegister kDisplayRegisters[] = {
    {"dispcnt", 0x00, false},  {"dispstat", 0x04, false}, {"vcount", 0x06, false},
    {"bg0cnt", 0x08, false},   {"bg0hofs", 0x10, false},  {"bg0vofs", 0x12, false},
    {"bg1cnt", 0x0A, false},   {"bg1hofs", 0x14, false},  {"bg1vofs", 0x16, false},
    {"bg2cnt", 0x0C, false},   {"bg2hofs", 0x18, false},  {"bg2vofs", 0x1A, false},
    {"bg3cnt", 0x0E, false},   {"bg3hofs", 0x1C, false},  {"bg3vofs", 0x1E, false},
    {"bg2pa", 0x20, false},    {"bg2pb", 0x22, false},    {"bg2pc", 0x24, false},
    {"bg2pd", 0x26, false},    {"bg2x", 0x28, true},      {"bg2y", 0x2C, true},
    {"bg3pa", 0x30, false},    {"bg3pb", 0x32, false},    {"bg3pc", 0x34, false},
    {"bg3pd", 0x36, false},    {"bg3x", 0x38, true},      {"bg3y", 0x3C, true},
    {"win0h", 0x40, false},    {"win1h", 0x42, false},    {"win0v", 0x44, false},
    {"win1v", 0x46, false},    {"winin", 0x48, false},    {"winout", 0x4A, false},
    {"mosaic", 0x4C, false},   {"bldcnt", 0x50, false},   {"bldalpha", 0x52, false},
    {"bldy", 0x54, false},
};

// Room for the members around the pixel data.
constexpr u64 kPictureReplyOverhead = 256;

// Three bytes per pixel become six hex digits: 240 x 160 needs 230400 characters, 230656 with the
// overhead. Equality with the limit still fits.
bool fits(const Request& request, u64 width, u64 height) {
    return width * height * 6 + kPictureReplyOverhead <= request.reply_limit;
}

// The latched frame when there is one, else a picture drawn now from the registers and
// memories; `scratch` holds a drawn picture until the reply is built.
const u8* base_picture(gba::GbaBus& bus, gba::GbaPpu& ppu, std::vector<u8>& scratch) {
    // This pointer belongs to the picture unit and `scratch` stays empty, so the pixels must be
    // turned into hex before the console is released.
    if (ppu.frame_latched) return ppu.latched_framebuffer();
    // Widening the first factor makes the whole product 64-bit. The buffer is zeroed and sized to
    // three bytes per pixel before the renderer gets its bare pointer.
    scratch.assign(u64{ppu.frame_width()} * ppu.frame_height() * 3, 0);
    // DISPCNT is put together low byte first: bytes 0x40 and 0x01 give 0x0140.
    const u16 dispcnt = static_cast<u16>(bus.io.regs[0] | (bus.io.regs[1] << 8));
    ppu.render(scratch.data(), dispcnt, gba::picture_memory_of(bus));
    return scratch.data();
}

// Closes the JSON object, so it must come after every other member. `pixels` must hold width *
// height * 3 bytes.
void add_picture(std::string& reply, const u8* pixels, u64 width, u64 height) {
    add_key(reply, "data");
    json_emit_hex(reply, pixels, width * height * 3);
    reply.push_back('}');
}

// Both picture commands need the picture unit and, for a picture drawn on demand, the bus.
bool picture_sources(Request& request) {
    // The error reply is already written when this returns false; the caller just returns.
    if (request.context.ppu == nullptr || request.context.bus == nullptr) {
        emit_error(request.reply, "ppu unavailable");
        return false;
    }
    return true;
}

}  // namespace

void ppu_state(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    gba::GbaPpu* ppu = request.context.ppu;
    if (bus == nullptr || ppu == nullptr) return emit_error(request.reply, "ppu unavailable");
    std::string reply;
    // The reply is built in a local string while the work runs and moved out at the end. When
    // `on_console` returns false, `request.reply` is left as that call left it.
    if (!on_console(request, [&] {
            begin_ok(reply);
            add(reply, "frame", ppu->frame_counter);
            for (const DisplayRegister& r : kDisplayRegisters) {
                u32 value = bus->io.read16(r.offset);
                // The second halfword is the upper one: 0x1234 at 0x28 and 0x0001 at 0x2A give
                // 0x00011234. The value goes out unsigned, without sign extension.
                if (r.wide) value |= u32{bus->io.read16(r.offset + 2)} << 16;
                add(reply, r.name, value);
            }
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

void screenshot(Request& request) {
    if (!picture_sources(request)) return;
    gba::GbaBus& bus = *request.context.bus;
    gba::GbaPpu& ppu = *request.context.ppu;
    std::string reply;
    // Size check, drawing and hex conversion share one piece of work, so the dimensions, the
    // pixels and the latched pointer all belong to the same console state.
    if (!on_console(request, [&] {
            const u64 width = ppu.frame_width();
            const u64 height = ppu.frame_height();
            // This return leaves the lambda, not the command: the error sits in the local reply,
            // which the move at the end delivers.
            if (!fits(request, width, height)) return emit_error(reply, "reply too large");
            std::vector<u8> scratch;
            const u8* pixels = base_picture(bus, ppu, scratch);
            begin_ok(reply);
            add(reply, "w", width);
            add(reply, "h", height);
            add_picture(reply, pixels, width, height);
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Sends the high-resolution frame when it has pixels, otherwise the same picture as `screenshot`.
// The width and height start at the native size and change only together with the pixel source.
void presentation_screenshot(Request& request) {
    if (!picture_sources(request)) return;
    gba::GbaBus& bus = *request.context.bus;
    gba::GbaPpu& ppu = *request.context.ppu;
    std::string reply;
    if (!on_console(request, [&] {
            const gba::GbaHighResolutionFrame* frame = ppu.high_resolution.get();
            u64 width = ppu.frame_width();
            u64 height = ppu.frame_height();
            const u8* pixels = nullptr;
            if (frame != nullptr && frame->scale > 0) {
                // The frame's own size times its scale: 240 x 160 at scale 4 is 960 x 640, or
                // 3686400 hex digits.
                const u64 high_width = u64{frame->width} * frame->scale;
                const u64 high_height = u64{frame->height} * frame->scale;
                // An oversized high-resolution frame is refused outright; it does not fall back to
                // the native picture.
                if (!fits(request, high_width, high_height)) return emit_error(reply, "reply too large");
                pixels = frame->pixels();
                // The larger size is taken over only when there is a buffer of that size;
                // otherwise `add_picture` would read past the native picture.
                if (pixels != nullptr) {
                    width = high_width;
                    height = high_height;
                }
            }
            std::vector<u8> scratch;
            if (pixels == nullptr) {
                // The native size needs its own check, since the one above covered the scaled size
                // or did not run.
                if (!fits(request, width, height)) return emit_error(reply, "reply too large");
                pixels = base_picture(bus, ppu, scratch);
            }
            begin_ok(reply);
            add(reply, "w", width);
            add(reply, "h", height);
            // Without a high-resolution record the reply reports scale 1 and zero counts, so the
            // members are the same in both cases.
            add(reply, "scale", frame != nullptr ? frame->scale : 1);
            add(reply, "affine_lines", frame != nullptr ? frame->affine_lines : 0);
            add(reply, "samples", frame != nullptr ? frame->samples : 0);
            add_picture(reply, pixels, width, height);
        })) {
        return;
    }
    request.reply = std::move(reply);
}

}  // namespace vantle::debug::commands
