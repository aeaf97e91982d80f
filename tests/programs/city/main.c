/* The city stand-in: a 60-frame title screen in mode 0, then the game's city view (mode 1,
   BG0-BG2 and sprites) filled from the street scene the build wrote into the cartridge. Each
   city frame runs the game's routines in the game's order: the narrow culling limits, the
   three cull routines, the sort that links the objects, the routine after the sort, the two
   drawing routines, the sprites' screen compare, and every 4th frame the flip, which moves
   the camera one step until it comes to rest after 60 steps. The main loop's passes while
   waiting for VBlank are counted per frame. */
#include "city_blob.h"

#define REG16(a) (*(volatile unsigned short*)(a))
#define WORD(a) (*(volatile int*)(a))

struct CityCounters {
    unsigned frame;
    unsigned steps;
    unsigned in_city;
    unsigned title_passes; /* last title frame */
    unsigned city_passes;  /* last city frame */
    unsigned draw_a;
    unsigned draw_b;
    unsigned sort_done;
    unsigned culled_in;
    unsigned sprites_on_screen;
    unsigned top_menu_count;
};
volatile struct CityCounters g_city;

void cull_a(void);
void cull_b(void);
void cull_c(void);
void sort_done(void);
void draw_a(void);
void draw_b(void);
void flip(void);
int sprite_on_screen(int x);

static const struct CityBlob* blob(void) { return (const struct CityBlob*)CITY_BLOB_ADDRESS; }

/* Counts the objects whose x lies inside the culling limits. */
void cull_body(void) {
    const int left = WORD(CITY_LEFT_LIMIT), right = WORD(CITY_RIGHT_LIMIT);
    unsigned inside = 0;
    for (unsigned i = 0; i < blob()->node_count; ++i) {
        const int x = WORD(blob()->nodes[i] + 4) >> 16;
        inside += x >= left && x <= right;
    }
    g_city.culled_in = inside;
}

static void sort_objects(void) {
    const unsigned n = blob()->node_count;
    WORD(CITY_LIST_HEAD) = n != 0 ? (int)blob()->nodes[0] : 0;
    for (unsigned i = 0; i < n; ++i) WORD(blob()->nodes[i] + 0x14) = i + 1 < n ? (int)blob()->nodes[i + 1] : 0;
}

void sort_done_body(void) { ++g_city.sort_done; }
void draw_a_body(void) { ++g_city.draw_a; }
void draw_b_body(void) { ++g_city.draw_b; }

void flip_body(void) {
    if (g_city.steps >= CITY_STEPS) return;
    WORD(CITY_CAMERA_X) += CITY_STEP_X;
    ++g_city.steps;
}

static void copy_words(unsigned dest, const unsigned* from, unsigned bytes) {
    volatile unsigned* to = (volatile unsigned*)dest;
    for (unsigned i = 0; i < bytes / 4; ++i) to[i] = from[i];
}

static void enter_city(void) {
    const struct CityBlob* b = blob();
    if (b->magic != CITY_BLOB_MAGIC) return;
    for (unsigned i = 0; i < b->region_count; ++i)
        copy_words(b->regions[i].dest, (const unsigned*)((const char*)b + b->regions[i].offset), b->regions[i].bytes);
    WORD(CITY_CAMERA_X) = b->camera_x_at_rest - CITY_STEPS * CITY_STEP_X;
    WORD(CITY_PIXEL_SCALE) = 0x10000;
    unsigned short dispcnt = 0;
    for (unsigned i = 0; i < b->io_count; ++i) {
        if (b->io[i].offset == 0) {
            dispcnt = b->io[i].value;
            continue;
        }
        REG16(0x04000000u + b->io[i].offset) = b->io[i].value;
    }
    REG16(0x04000000) = dispcnt;
    g_city.in_city = 1;
}

static void city_frame(void) {
    const int x = WORD(CITY_CAMERA_X) >> 16;
    WORD(CITY_LEFT_LIMIT) = x - 120;
    WORD(CITY_RIGHT_LIMIT) = x + 120;
    cull_a();
    cull_b();
    cull_c();
    sort_objects();
    sort_done();
    draw_a();
    draw_b();
    unsigned on_screen = 0;
    for (unsigned e = 0; e < 128; ++e) on_screen += sprite_on_screen(REG16(0x07000002u + 8 * e) & 0x1FF) != 0;
    g_city.sprites_on_screen = on_screen;
    if (g_city.frame % 4 == 0) flip();
}

static void title_screen(void) {
    REG16(0x05000000) = 0x1084;
    REG16(0x04000000) = 0x0100;
}

int main(void) {
    g_city.top_menu_count = *(const volatile unsigned*)CITY_TOP_MENU_COUNT;
    title_screen();
    for (;;) {
        REG16(CITY_HELD_KEYS) = (unsigned short)(~REG16(0x04000130) & 0x3FF);
        if (g_city.in_city) city_frame();
        unsigned passes = 0;
        while (REG16(0x04000006) != 160) ++passes;
        while (REG16(0x04000006) == 160) ++passes;
        if (g_city.in_city) {
            g_city.city_passes = passes;
        } else {
            g_city.title_passes = passes;
        }
        ++g_city.frame;
        if (!g_city.in_city && g_city.frame == CITY_TITLE_FRAMES) enter_city();
    }
}
