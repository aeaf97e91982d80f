// The netplay views: names, widths, the game's authorisation, and the presentation drawing a
// console's lines at the view's width, showing only whole frames.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_render.h"
#include "multiplayer/netplay_view.h"
#include "multiplayer/netplay_view_presentation.h"
#include "support/expect_message.h"

namespace {

using vantle::GbaNetplayView;
using vantle::GbaNetplayViewPolicy;

// The default of 576 is wide enough for the widest fixed view, 569, so a case that doesn't pass a
// limit tests only the two flags.
GbaNetplayViewPolicy policy(bool wide, bool adaptive, u32 max_width = 576) {
    GbaNetplayViewPolicy p;
    p.allow_wide = wide;
    p.allow_adaptive = adaptive;
    p.max_width = max_width;
    return p;
}

struct WidthCase {
    const char* what;
    GbaNetplayView view;
    // Signed, so a negative size can be passed and must be handled as an unknown one.
    s32 drawable_width;
    s32 drawable_height;
    u32 max_width;
    u32 expect;
};

// An adaptive width is 160 lines times the window's aspect ratio, rounded to nearest: 3840 * 160 /
// 1080 = 568.9 gives 569. It is then held between 240 and the limit, which is itself held between
// 240 and 1280. An unknown window counts as 16:9, giving 284. Fixed views ignore both window and
// limit: 21:9 gives 373 even with a limit of 300.
constexpr WidthCase kWidths[] = {
    {"unknown drawable", vantle::kNetplayViewAdaptive, 0, 0, 576, 284},
    {"negative drawable height", vantle::kNetplayViewAdaptive, 1920, -1, 576, 284},
    {"1920 x 1080", vantle::kNetplayViewAdaptive, 1920, 1080, 576, 284},
    {"2560 x 1080", vantle::kNetplayViewAdaptive, 2560, 1080, 576, 379},
    {"3840 x 1080", vantle::kNetplayViewAdaptive, 3840, 1080, 576, 569},
    {"4000 x 1000: 640 capped", vantle::kNetplayViewAdaptive, 4000, 1000, 576, 576},
    {"800 x 1000: 128 raised", vantle::kNetplayViewAdaptive, 800, 1000, 576, 240},
    {"a limit below 240 counts as 240", vantle::kNetplayViewAdaptive, 0, 0, 100, 240},
    {"a limit above 1280 counts as 1280", vantle::kNetplayViewAdaptive, 32000, 1000, 5000, 1280},
    {"native ignores the window", vantle::kNetplayViewNative, 4000, 1000, 576, 240},
    {"16:9", vantle::kNetplayView16x9, 0, 0, 576, 284},
    {"21:9", vantle::kNetplayView21x9, 800, 1000, 300, 373},
    {"32:9", vantle::kNetplayView32x9, 0, 0, 576, 569},
};

TEST(NetplayView, Widths) {
    for (const WidthCase& c : kWidths) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vantle::gba_netplay_view_width(c.view, c.drawable_width, c.drawable_height, c.max_width), c.expect);
    }
    // The views are numbered 0 to 4, so 5 is the first value that isn't one.
    expect_message<std::invalid_argument>([] { vantle::gba_netplay_view_width(5, 0, 0, 576); }, "invalid netplay view");
}

TEST(NetplayView, Names) {
    // The position in this list is the view's number, so the order matters.
    const char* names[] = {"native", "16:9", "21:9", "32:9", "adaptive"};
    for (GbaNetplayView v = 0; v < 5; ++v) EXPECT_EQ(vantle::parse_gba_netplay_view(names[v]), v);
    // Names must match exactly: a capital, a trailing space, the number instead of the name and
    // the empty string are all refused.
    for (const char* wrong : {"Native", "16:10", "", "adaptive ", "4"}) {
        SCOPED_TRACE(wrong);
        expect_message<std::invalid_argument>([wrong] { vantle::parse_gba_netplay_view(wrong); },
                                              "netplay view must be native, 16:9, 21:9, 32:9 or adaptive");
    }
}

constexpr const char* kNotAuthorized = "this game does not authorize that netplay view";
constexpr const char* kTooWide = "this game does not authorize a netplay view that wide";
constexpr const char* kOutOfRange = "netplay view policy maximum width is out of range";

struct CheckCase {
    const char* what;
    GbaNetplayView view;
    GbaNetplayViewPolicy policy;
    const char* error;  // null: allowed
};

// The limit must be from 240 to 1280 even for the native view, which doesn't need it. A fixed view
// then has to fit whole, so 32:9 passes at 569 and fails at 568. Adaptive needs both flags but no
// minimum above 240, because it shrinks to the limit.
const CheckCase kChecks[] = {
    {"native under the default policy", vantle::kNetplayViewNative, policy(false, false), nullptr},
    {"16:9 without wide views", vantle::kNetplayView16x9, policy(false, false), kNotAuthorized},
    {"an unknown view", 5, policy(true, true), kNotAuthorized},
    {"32:9 at 568", vantle::kNetplayView32x9, policy(true, false, 568), kTooWide},
    {"32:9 at 569", vantle::kNetplayView32x9, policy(true, false, 569), nullptr},
    {"21:9 at 372", vantle::kNetplayView21x9, policy(true, false, 372), kTooWide},
    {"native at 239", vantle::kNetplayViewNative, policy(false, false, 239), kOutOfRange},
    {"native at 1281", vantle::kNetplayViewNative, policy(false, false, 1281), kOutOfRange},
    {"32:9 at 1281", vantle::kNetplayView32x9, policy(true, false, 1281), kOutOfRange},
    {"16:9 at 239", vantle::kNetplayView16x9, policy(true, false, 239), kOutOfRange},
    {"adaptive at 1281", vantle::kNetplayViewAdaptive, policy(true, true, 1281), kOutOfRange},
    {"adaptive without the adaptive flag", vantle::kNetplayViewAdaptive, policy(true, false), kNotAuthorized},
    {"adaptive without wide views", vantle::kNetplayViewAdaptive, policy(false, true), kNotAuthorized},
    {"adaptive below every fixed width", vantle::kNetplayViewAdaptive, policy(true, true, 240), nullptr},
};

TEST(NetplayView, PolicyChecks) {
    for (const CheckCase& c : kChecks) {
        SCOPED_TRACE(c.what);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(vantle::validate_gba_netplay_view(c.view, c.policy));
        } else {
            expect_message<std::invalid_argument>([&c] { vantle::validate_gba_netplay_view(c.view, c.policy); },
                                                  c.error);
        }
    }
}

TEST(NetplayView, AvailableViews) {
    using V = std::vector<GbaNetplayView>;
    // The adaptive flag alone adds nothing; without wide views only native is left.
    EXPECT_EQ(vantle::gba_netplay_available_views(policy(false, true)), V{0});
    EXPECT_EQ(vantle::gba_netplay_available_views(policy(true, false, 576)), (V{0, 1, 2, 3}));
    EXPECT_EQ(vantle::gba_netplay_available_views(policy(true, true, 576)), (V{0, 1, 2, 3, 4}));
    // At 400 the list has a gap: 21:9 fits with 373, 32:9 doesn't with 569, and adaptive stays
    // because it can narrow.
    EXPECT_EQ(vantle::gba_netplay_available_views(policy(true, true, 400)), (V{0, 1, 2, 4}));
    // One below the 284 of 16:9, the narrowest wide view.
    EXPECT_EQ(vantle::gba_netplay_available_views(policy(true, false, 283)), V{0});
}

TEST(NetplayPresentation, RequestedWidths) {
    struct Case {
        const char* what;
        GbaNetplayViewPolicy policy;
        u32 width;
        bool allowed;
    };
    // 240 passes with no wide views allowed, and every other width needs them. The constructor
    // accepts a limit of 4000, which the policy check would refuse, and caps it at 1280 instead.
    const Case cases[] = {
        {"240 always", policy(false, false), 240, true},
        {"239", policy(true, true), 239, false},
        {"300 without wide views", policy(false, false), 300, false},
        {"300 with wide views", policy(true, false), 300, true},
        {"the maximum", policy(true, false, 576), 576, true},
        {"past the maximum", policy(true, false, 576), 577, false},
        {"a limit past 1280 stops at 1280", policy(true, false, 4000), 1281, false},
        {"1280 under such a limit", policy(true, false, 4000), 1280, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built outside the checks, so an exception from the constructor can't pass for a refused
        // width.
        vantle::GbaNetplayPresentation presentation(c.policy, false, 1);
        if (c.allowed) {
            EXPECT_NO_THROW(presentation.request_width(c.width));
        } else {
            expect_message<std::invalid_argument>([&] { presentation.request_width(c.width); },
                                                  "unsupported netplay presentation width");
        }
    }
    // The last argument is the internal resolution; 2 is refused by the constructor itself, before
    // a width is asked for.
    expect_message<std::invalid_argument>([] { vantle::GbaNetplayPresentation(policy(true, true), false, 2); },
                                          "game does not support higher internal resolution");
}

// What the policy's callbacks heard, in order.
std::vector<std::string> g_heard;

void heard_margins(u32 left, u32 right) {
    g_heard.push_back("margins " + std::to_string(left) + " " + std::to_string(right));
}
// A record with missing registers, a wrong register size or a wrong height adds a suffix to the
// text, so comparing the list catches it without separate checks.
void heard_frame(const vantle::GbaNetplayViewFrame* f) {
    g_heard.push_back("frame " + std::to_string(f->width) + " " + std::to_string(f->left) + " " +
                      std::to_string(f->right) + " gen " + std::to_string(f->generation) +
                      (f->io_registers != nullptr && f->io_size == 1024 && f->height == 160 ? "" : " bad record"));
}
void heard_cleared() { g_heard.push_back("cleared"); }

// A console's picture unit drawing a mode 3 picture from memories of its own.
class SourceConsole {
public:
    SourceConsole() : io_(1024), vram_(96 * 1024), oam_(1024), palette_(1024) {
        for (std::size_t i = 0; i < 240 * 160; ++i) {
            // Neighbouring pixels differ, so a picture shifted by a column doesn't match. Colours
            // are 15 bits stored low byte first: pixel 1000 gives 37000 & 0x7FFF = 0x1088, stored
            // as 0x88, 0x10.
            const u16 colour = static_cast<u16>((i * 37) & 0x7FFF);
            vram_[2 * i] = static_cast<u8>(colour);
            vram_[2 * i + 1] = static_cast<u8>(colour >> 8);
        }
        io_[0] = 0x03;  // mode 3
        io_[1] = 0x04;  // BG2 on
        // The picture unit keeps raw pointers into the vectors below, so these must not be resized
        // and the object must not be copied.
        ppu.picture_memory = {io_.data(), vram_.data(), oam_.data(), palette_.data()};
    }
    // Lines first..159, then the VBlank latch.
    void draw_frame(unsigned first = 0) {
        // 0x0403 is the same display control value as the two register bytes set in the
        // constructor. Starting above 0 gives the observer a frame with its top missing.
        for (unsigned line = first; line < 160; ++line) ppu.render_scanline(line, 0x0403);
        ppu.mark_framebuffer_latched();
        ++ppu.frame_counter;
    }

    gba::GbaPpu ppu;

private:
    std::vector<u8> io_, vram_, oam_, palette_;
};

// The presentation's console columns, row by row, against the source's own frame.
bool console_columns_match(const vantle::GbaNetplayPresentation& p, const gba::GbaPpu& source) {
    const u32 width = p.width();
    // An odd margin puts the extra column on the right: (373 - 240) / 2 = 66, leaving 67.
    const u32 left = (p.logical_width() - 240) / 2;
    for (unsigned y = 0; y < 160; ++y) {
        // The row offset is in pixels, three bytes each. It mixes the real and the logical width,
        // which holds because these tests use a scale of 1, where the two are equal.
        if (std::memcmp(p.pixels() + (std::size_t{y} * width + left) * 3, source.latched_framebuffer() + y * gba::kLineBytes,
                        gba::kLineBytes) != 0)
            return false;
    }
    return true;
}

TEST(NetplayPresentation, WideFrameAnnouncesItsMarginsOnce) {
    g_heard.clear();
    GbaNetplayViewPolicy p = policy(true, false);
    p.on_margins = heard_margins;
    p.on_frame = heard_frame;
    p.on_margins_cleared = heard_cleared;
    // Declared outside the block so that it outlives the presentation observing it.
    SourceConsole console;
    {
        vantle::GbaNetplayPresentation presentation(p, false, 1);
        console.ppu.presentation_observer = &presentation;
        // A requested width takes effect with a whole frame, so there are still no pixels right
        // after it.
        presentation.request_width(373);
        EXPECT_EQ(presentation.pixels(), nullptr);
        console.draw_frame();
        ASSERT_NE(presentation.pixels(), nullptr);
        EXPECT_EQ(presentation.logical_width(), 373u);
        EXPECT_EQ(presentation.width(), 373u);
        EXPECT_EQ(presentation.height(), 160u);
        EXPECT_TRUE(console_columns_match(presentation, console.ppu));
        console.draw_frame();
        // Two frames but one margins entry: the margins are announced again only after being
        // withdrawn or changed.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"margins 66 67", "frame 373 66 67 gen 1", "frame 373 66 67 gen 1"}));

        // A restore hides the frame until a whole new one; its line 0 withdraws the margins first.
        g_heard.clear();
        // Raises the generation from 1 to 2, so a listener can tell frames drawn after the restore
        // from earlier ones.
        presentation.restored();
        EXPECT_EQ(presentation.pixels(), nullptr);
        EXPECT_EQ(presentation.generation(), 2u);
        console.draw_frame();
        EXPECT_NE(presentation.pixels(), nullptr);
        EXPECT_EQ(g_heard, (std::vector<std::string>{"cleared", "margins 66 67", "frame 373 66 67 gen 2"}));

        // Back to 240: the width changes with the next whole frame.
        g_heard.clear();
        presentation.request_width(240);
        // The old width stays until a frame has been drawn at the new one, so size and pixels
        // always belong together.
        EXPECT_EQ(presentation.logical_width(), 373u);
        console.draw_frame();
        EXPECT_EQ(presentation.logical_width(), 240u);
        EXPECT_TRUE(console_columns_match(presentation, console.ppu));
        // Detached before the block ends; otherwise the picture unit would keep a pointer to a
        // destroyed object.
        console.ppu.presentation_observer = nullptr;
    }
    // Compared after the block, so that whatever the presentation reports while being destroyed is
    // included. A frame without margins still reaches the frame callback, with 0 on both sides,
    // and no new margins are announced for it.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"frame 240 0 0 gen 2", "cleared"}));
}

TEST(NetplayPresentation, OnlyWholeFramesAreShown) {
    struct Case {
        const char* what;
        unsigned first_line;  // of the first frame after the attach
        bool restore_mid_frame;
    };
    const Case cases[] = {
        {"attached mid-frame", 37, false},
        {"attached before line 1 only", 1, false},
        {"restored after line 80", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceConsole console;
        vantle::GbaNetplayPresentation presentation(policy(false, false), false, 1);
        console.ppu.presentation_observer = &presentation;
        if (c.restore_mid_frame) {
            for (unsigned line = 0; line <= 80; ++line) console.ppu.render_scanline(line, 0x0403);
            presentation.restored();
            console.draw_frame(81);
        } else {
            console.draw_frame(c.first_line);
        }
        // The broken frame has been latched by now, so this shows that a latch alone isn't enough
        // to show it.
        EXPECT_EQ(presentation.pixels(), nullptr);
        console.draw_frame();
        ASSERT_NE(presentation.pixels(), nullptr);
        EXPECT_EQ(presentation.width(), 240u);
        EXPECT_TRUE(console_columns_match(presentation, console.ppu));
        // The presentation is destroyed before the console, being declared after it, so the
        // pointer has to go first.
        console.ppu.presentation_observer = nullptr;
    }
}

}  // namespace
