// What the program uses of the online rooms, in the form this build has: no online layer, so
// preparation succeeds and installation and the after-match step do nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "session/run_options.h"

namespace zorazoriz {
bool prepare_online_match(std::vector<std::string>& arguments, const char* online_tag, std::string& error);
}  // namespace zorazoriz

void qel_online_install(vantle::RunOptions* options, int argc, char** argv, const char* online_tag);
void qel_online_after_match(int exit_code);
int qel_online_prepare_rom(u8* image, u64 length);
int qel_online_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                           void* context);
