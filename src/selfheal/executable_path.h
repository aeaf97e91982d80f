// Where the running program lives: the crash log and the overlay toolchain sit beside it.
// Any thread.
#pragma once

#include <string>

namespace vantle {

// The directory of the running executable (no trailing "/"), or empty when it cannot be read.
std::string exe_dir();

}  // namespace vantle
