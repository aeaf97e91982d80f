/* A symbol-map unit as the generator writes one, with its static initialiser. */
#include "runtime/runtime.h"

static const GbaSymbolEntry kGbaSymbolMap[2] = {
    {0x08000100u, 0u, "gf_tfunc_08000100"},
    {0x08000200u, 0u, "gf_main"},
};

__attribute__((constructor)) static void register_symbol_map(void) { gba_symbol_register_cart(kGbaSymbolMap, 2u); }
