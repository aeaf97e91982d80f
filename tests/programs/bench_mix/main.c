/* A CPU mix shaped like a game's frame, for the native-code benchmark: THUMB and ARM ALU
   work, loads and stores of every width, multiplies, a jump table, a hot ARM routine that the
   start-up code copies to IWRAM and the frame loop calls again and again, and a wait for
   VBlank every 32 rounds (about eight frames of work). It runs forever and publishes running checksums, so the work
   cannot be optimised away and two runs can be compared. */
#include "results.h"

#define REG_VCOUNT (*(volatile unsigned short*)0x04000006)

#define SAMPLES 96
#define TABLE_WORDS 64

static signed char voice[SAMPLES];
static int mixed[SAMPLES];
static unsigned short halves[TABLE_WORDS];
static unsigned char bytes[TABLE_WORDS * 2];
static unsigned int words[TABLE_WORDS];
static unsigned int shadow[TABLE_WORDS] __attribute__((section(".ewram")));

struct Actor {
    int x, y, dx, dy;
    unsigned short frame, flags;
    signed short hp;
    unsigned char kind, state;
};
static struct Actor actors[16];

/* The hot routine: a voice mixed into the buffer with clipping, as a sound driver does from
   IWRAM. Signed byte loads, multiply-accumulate, conditional clamps, word stores. */
__attribute__((section(".iwram"), target("arm"), noinline, long_call)) unsigned int
mix_voice(int* out, const signed char* in, int count, int volume) {
    unsigned int acc = 0;
    for (int i = 0; i < count; ++i) {
        int s = out[i] + in[i] * volume;
        if (s > 0x7FFF) s = 0x7FFF;
        if (s < -0x8000) s = -0x8000;
        out[i] = s >> 1;
        acc = (acc << 1 | acc >> 31) ^ (unsigned int)s;
    }
    return acc;
}

/* ARM ALU work and a jump table: a small command interpreter over eight dense cases. */
__attribute__((target("arm"), noinline)) unsigned int run_commands(unsigned int seed, unsigned int count) {
    unsigned int a = seed, b = seed ^ 0x9E3779B9u;
    for (unsigned int i = 0; i < count; ++i) {
        switch ((a >> (i & 7)) & 7) {
            case 0: a += b << 3; break;
            case 1: b ^= a >> 5; break;
            case 2: a = (a << 7) | (a >> 25); break;
            case 3: b -= a & 0x0F0F0F0Fu; break;
            case 4: a = a * 0x01000193u + i; break;
            case 5: b = ~b + (a >> 2); break;
            case 6: a ^= b | (i << 11); break;
            default: b += (a >> 13) ^ (b << 9); break;
        }
    }
    return a ^ b;
}

/* ARM long multiplies: unsigned and signed products and accumulation. */
__attribute__((target("arm"), noinline)) unsigned int long_products(const unsigned int* values, unsigned int count) {
    unsigned long long total = 0;
    long long signed_total = 0;
    for (unsigned int i = 0; i < count; ++i) {
        total += (unsigned long long)values[i] * (values[(i + 1) & (TABLE_WORDS - 1)] | 1u);
        signed_total += (long long)(int)values[i] * (int)(i - 32);
    }
    return (unsigned int)(total >> 32) ^ (unsigned int)total ^ (unsigned int)(signed_total >> 16);
}

/* THUMB: actors stepped through a structure (halfword and byte fields, signed ones too). */
static unsigned int step_actors(unsigned int frame) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < 16; ++i) {
        struct Actor* a = &actors[i];
        a->x += a->dx;
        a->y += a->dy;
        if (a->x < 0 || a->x > (240 << 8)) a->dx = -a->dx;
        if (a->y < 0 || a->y > (160 << 8)) a->dy = -a->dy;
        a->frame = (unsigned short)(a->frame + 1 + (frame & 1));
        a->hp = (signed short)(a->hp - (a->kind & 3));
        if (a->hp < -100) a->hp = 300;
        a->state = (unsigned char)((a->state + a->kind) & 0x1F);
        sum += (unsigned int)(a->x >> 8) + (unsigned int)a->hp + a->state + a->frame;
    }
    return sum;
}

/* THUMB: tables of every width, read and written, and a multiply. */
static unsigned int shuffle_tables(unsigned int seed) {
    unsigned int h = seed;
    for (unsigned int i = 0; i < TABLE_WORDS; ++i) {
        h = h * 33u + bytes[(i * 7) & (TABLE_WORDS * 2 - 1)];
        halves[i] = (unsigned short)(halves[i] + (h >> 16));
        bytes[i * 2] = (unsigned char)(h ^ halves[(i + 3) & (TABLE_WORDS - 1)]);
        words[i] ^= h + ((const signed short*)halves)[(i + 9) & (TABLE_WORDS - 1)];
        shadow[i] = words[i] + (unsigned int)(signed char)bytes[i];
    }
    return h;
}

static void wait_vblank(void) {
    while (REG_VCOUNT >= 160) {
    }
    while (REG_VCOUNT < 160) {
    }
}

int main(void) {
    for (unsigned int i = 0; i < SAMPLES; ++i) voice[i] = (signed char)((i * 37u) ^ (i >> 2));
    for (unsigned int i = 0; i < 16; ++i) {
        actors[i].x = (int)(i * 3000u);
        actors[i].y = (int)(i * 2000u);
        actors[i].dx = (int)(i * 37u) - 250;
        actors[i].dy = 180 - (int)(i * 23u);
        actors[i].hp = (signed short)(100 + i);
        actors[i].kind = (unsigned char)i;
    }
    for (unsigned int i = 0; i < TABLE_WORDS; ++i) words[i] = i * 2654435761u;
    unsigned int checksum = 0x12345678u;
    for (unsigned int round = 0;; ++round) {
        for (unsigned int voice_no = 0; voice_no < 2; ++voice_no)
            checksum ^= mix_voice(mixed, voice, SAMPLES, (int)(voice_no * 19u + (round & 15u)));
        checksum += run_commands(checksum, 96);
        checksum ^= long_products(words, TABLE_WORDS / 2);
        checksum += step_actors(round);
        checksum ^= shuffle_tables(checksum);
        result_store(0, checksum);
        result_store(1, round);
        result_done();
        if ((round & 31u) == 31u) wait_vblank();
    }
}
