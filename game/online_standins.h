// What the program uses of the online layer and of netplay, in the form this build has: the
// online match set-up is whole (online/online_match.h); no online menu and no netplay, so
// installation and the after-match step do nothing, and any netplay option is refused by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "online/online_match.h"
#include "session/run_options.h"

namespace vantle {
struct GbaInstance;

std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(const char* game_id, const char* build_identity,
                                                          const char* content_identity,
                                                          void (*setup)(GbaInstance& instance));
// Throws std::invalid_argument "not in this build: <option>" for the first "--netplay-" option.
void parse_gba_netplay_arguments(std::vector<std::string>& arguments, GbaNetplayLaunch& launch);
}  // namespace vantle

void qel_online_install(vantle::RunOptions* options, int argc, char** argv, const char* online_tag);
void qel_online_after_match(int exit_code);
int qel_online_prepare_rom(u8* image, u64 length);
int qel_online_tcp_command(const char* request, void (*reply)(void* context, const char* text, size_t length),
                           void* context);
