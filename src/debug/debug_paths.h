// Which file names a debug client may hand to the state and fingerprint commands: relative
// names inside the working directory (where the diagnostic files live), never through "..",
// never through a symbolic link. A client must not be able to write or read elsewhere.
#pragma once

#include <string>

namespace vantle::debug {

enum class PathUse { write, read };

// True when `path` may be used. For `read` an existing name must be a regular file; a name
// that does not exist is let through, so the load reports its own error.
bool path_inside_working_directory(const std::string& path, PathUse use);

}  // namespace vantle::debug
