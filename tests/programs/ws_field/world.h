/* The fixture's world: the map entry of every world tile of BG1..BG3, shared by the guest
   program and the tests that check what the widescreen probes supply. Each tile number is a
   tile of one colour, and each layer has its own palette bank. The colour also steps with
   every 32 tile columns, so a 32-column map ring's alias never looks like the world. */
#ifndef WS_FIELD_WORLD_H
#define WS_FIELD_WORLD_H

static inline unsigned short ws_world_entry(int tile_x, int tile_y, int bg) {
    /* No casts: the header is read as C by the guest and as C++ by the tests. */
    const unsigned ux = tile_x, uy = tile_y, ub = bg;
    const unsigned h = ux * 7u + uy * 13u + ub * 5u + (ux >> 5);
    const unsigned short entry = (1u + (h & 7u)) | (ub << 12);
    return entry;
}

/* Ring slot of world tile (x, y): the map column of the view's left edge runs 12 tiles
   behind the camera's world column, its row 14 behind. */
static inline unsigned ws_ring_slot(int tile_x, int tile_y) {
    const unsigned column = tile_x - 12, row = tile_y - 14;
    return (row & 31u) * 32u + (column & 31u);
}

/* Position, in metatiles, at start; the camera steps right every 8 frames and down every
   32; from frame WS_MENU_FROM to WS_MENU_TO the program sits in a menu callback. */
#define WS_START_X 20
#define WS_START_Y 12
#define WS_MENU_FROM 180
#define WS_MENU_TO 200

#endif
