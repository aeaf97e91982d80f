// The game's program.
#include "main_start.h"

int main(int argc, char** argv) { return qel::qel_main(argc, argv, qel::program_calls()); }
