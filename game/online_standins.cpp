#include "online_standins.h"

#include <stdexcept>

namespace vantle {

std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(const char*, const char*, const char*,
                                                          void (*setup)(GbaInstance&)) {
    auto launch = std::make_shared<GbaNetplayLaunch>();
    launch->supported_devices = 1;
    launch->setup_instance = setup;
    return launch;
}

void parse_gba_netplay_arguments(std::vector<std::string>& arguments, GbaNetplayLaunch&) {
    for (const std::string& argument : arguments)
        if (argument.rfind("--netplay-", 0) == 0) throw std::invalid_argument("not in this build: " + argument);
}

}  // namespace vantle

void qel_online_install(vantle::RunOptions*, int, char**, const char*) {}
void qel_online_after_match(int) {}
int qel_online_prepare_rom(u8*, u64) { return 0; }
int qel_online_tcp_command(const char*, void (*)(void*, const char*, size_t), void*) { return 0; }
