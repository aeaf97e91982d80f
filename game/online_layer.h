// What the program uses of the online layer: the ONLINE entry's ROM patch, the hooks and
// plug-ins of the online menu, its debug request, the match overlay and the step after a match.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "online_draw/match_overlay.h"
#include "online/online_match.h"
#include "session/run_options.h"

void qel_online_install(vantle::RunOptions* options, int argc, char** argv, const char* online_tag);
void qel_online_after_match(int exit_code);
// 1 when the image was large enough and its ONLINE text area free (and is now patched).
int qel_online_prepare_rom(u8* image, u64 length);
int qel_online_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                           void* context);
