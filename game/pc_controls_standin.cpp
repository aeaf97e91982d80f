// The PC controls and the menu mouse are not in this build yet: installation adds nothing,
// no display choices are saved, and their debug commands are not taken.
#include "pc_controls.h"

void qel_pc_controls_install(vantle::RunOptions*, const char*) {}
void qel_pc_controls_startup_args(std::vector<std::string>&) {}
void qel_pc_controls_debug_buttons(int, int) {}
void qel_pc_controls_debug_cycle(int) {}
int qel_menu_tcp_command(const char*, void (*)(void*, const char*, size_t), void*) { return 0; }
