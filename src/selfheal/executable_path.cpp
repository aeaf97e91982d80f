#include "selfheal/executable_path.h"

#include <limits.h>
#include <unistd.h>

namespace vantle {

std::string exe_dir() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // A name that fills the buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    const std::string full(path, static_cast<std::size_t>(length));
    const std::size_t slash = full.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : full.substr(0, slash);
}

}  // namespace vantle
