// The hint line of the settings menu's footer.
#pragma once

#include <string>

namespace vantle {

// "Enter  Select    Esc  Back    D-pad / Arrows  Navigate": each action after the control that
// does it (the configured labels, else the keyboard's); one line for a touch layout.
std::string menu_footer_hint(const char* accept_label, const char* back_label, bool touch);

}  // namespace vantle
