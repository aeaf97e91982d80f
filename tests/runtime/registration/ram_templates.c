/* A template unit as the generator writes one: the template's bytes, its instruction index,
   its function, and the static initialiser that registers them. */
#include "runtime/generated_code.h"

uint32_t g_registration_entered_base;
uint32_t g_registration_entered_resume;

/* adds r0,#1 .. adds r0,#8 */
static const uint8_t ram_bytes_0[16] = {0x01, 0x30, 0x02, 0x30, 0x03, 0x30, 0x04, 0x30,
                                        0x05, 0x30, 0x06, 0x30, 0x07, 0x30, 0x08, 0x30};

/* Records how dispatch entered it. */
static void ram_aot_0(void) {
    g_registration_entered_base = g_runtime_native_ram_base;
    g_registration_entered_resume = g_runtime_resume_pc;
    g_runtime_resume_pc = 0u;
}

static const RuntimeNativeRamTemplate ram_templates[1] = {{ram_bytes_0, 16u, 1u, ram_aot_0, 0, 0}};

#define RAM_KEY(instruction) ((((uint64_t)(instruction)) << 1) | 1u)
static const RuntimeNativeRamEntry ram_entries[8] = {
    {RAM_KEY(0x3001u), 0u, 0u},  {RAM_KEY(0x3002u), 0u, 2u},  {RAM_KEY(0x3003u), 0u, 4u},
    {RAM_KEY(0x3004u), 0u, 6u},  {RAM_KEY(0x3005u), 0u, 8u},  {RAM_KEY(0x3006u), 0u, 10u},
    {RAM_KEY(0x3007u), 0u, 12u}, {RAM_KEY(0x3008u), 0u, 14u},
};

__attribute__((constructor)) static void register_ram_templates(void) {
    runtime_register_native_ram_templates(ram_templates, 1u, ram_entries, 8u);
}
