/*
 * Leaves the program without an online layer: calls do nothing and integer results are 0.
 */
#include "online_standins.h"

void qel_online_install(vantle::RunOptions*, int, char**, const char*) {}
void qel_online_after_match(int) {}
int qel_online_prepare_rom(u8*, u64) { return 0; }
int qel_online_tcp_command(const char*, void (*)(void*, const char*, size_t), void*) { return 0; }
