// Whether a session configuration may become a session. Each check returns true when it
// passes; on the first failing rule it returns false and, when `message` is not null,
// replaces the text with the rule's message (left alone on success).
#pragma once

#include <string>

#include "multiplayer/session_config.h"

namespace vantle {

// The rules of any configuration.
bool validate_session_config(const GbaSessionConfig& config, std::string* message);
// Those, and the limits of the sessions this program runs.
bool validate_multiplayer_mvp(const GbaSessionConfig& config, std::string* message);
// Those, and the medium is the link cable.
bool validate_cable_mvp(const GbaSessionConfig& config, std::string* message);

}  // namespace vantle
