// Diagnostic and experimental switches come from the environment. As a rule a switch is on
// when it is set, non-empty and does not start with '0'.
#pragma once

#include <cstdlib>

inline bool switch_text_on(const char* text) { return text != nullptr && text[0] != '\0' && text[0] != '0'; }

inline bool env_switch_on(const char* name) { return switch_text_on(std::getenv(name)); }
