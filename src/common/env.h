// Diagnostic and experimental switches come from the environment. As a rule a switch is on
// when it is set, non-empty and does not start with '0'.
#pragma once

#include <cstdlib>

inline bool switch_text_on(const char* text) { return text != nullptr && text[0] != '\0' && text[0] != '0'; }

inline bool env_switch_on(const char* name) { return switch_text_on(std::getenv(name)); }

// The variable's text when it is set and not empty, else null.
inline const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}
