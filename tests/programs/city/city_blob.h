/* The street scene as the stand-in carries it: a table at a fixed cartridge address naming
   the memory regions and I/O registers to fill on entering the city view, the object nodes
   the game's sort links, and the camera position at rest. Written at build time by the scene
   builder, read by the guest; shared as C by both. */
#ifndef CITY_BLOB_H
#define CITY_BLOB_H

#define CITY_BLOB_ADDRESS 0x08F00000u
#define CITY_BLOB_MAGIC 0x59544943u /* "CITY" */
#define CITY_MAX_REGIONS 8
#define CITY_MAX_IO 48
#define CITY_MAX_NODES 64

/* Game variables the stand-in keeps, as the game does. */
#define CITY_CAMERA_X 0x03000014u
#define CITY_CAMERA_HEIGHT 0x0300001Cu
#define CITY_LEFT_LIMIT 0x03000050u
#define CITY_RIGHT_LIMIT 0x03000058u
#define CITY_PIXEL_SCALE 0x03000060u
#define CITY_LIST_HEAD 0x02016280u
#define CITY_HELD_KEYS 0x0300009Cu
#define CITY_TOP_MENU_COUNT 0x08332D50u

#define CITY_TITLE_FRAMES 60
#define CITY_STEPS 60
#define CITY_STEP_X 0x10000 /* one world unit a step */

struct CityRegion {
    unsigned dest;
    unsigned bytes;
    unsigned offset; /* from the table's start */
};

struct CityIo {
    unsigned short offset;
    unsigned short value;
};

struct CityBlob {
    unsigned magic;
    unsigned region_count;
    struct CityRegion regions[CITY_MAX_REGIONS];
    unsigned io_count;
    struct CityIo io[CITY_MAX_IO];
    unsigned node_count;
    unsigned nodes[CITY_MAX_NODES];
    int camera_x_at_rest; /* 16.16 */
};

#endif
