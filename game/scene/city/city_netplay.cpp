#include "scene/city/city.h"

namespace qelscene {

NetplaySetup qel_scene_netplay_setup() { return nullptr; }

void qel_scene_netplay(vantle::GbaNetplayLaunch&) {}

}  // namespace qelscene
