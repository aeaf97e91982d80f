// What the program uses of the online layer, in the form this build has: the online match
// set-up is whole (online/online_match.h); no online menu, so installation and the after-match
// step do nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "online/online_match.h"
#include "session/run_options.h"

void qel_online_install(vantle::RunOptions* options, int argc, char** argv, const char* online_tag);
void qel_online_after_match(int exit_code);
int qel_online_prepare_rom(u8* image, u64 length);
int qel_online_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                           void* context);
