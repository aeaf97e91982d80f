// The external compiler that builds every overlay shared object: where each backend's compiler
// is found, which include directories it gets, its argument vector, and running it as a child
// with a log and a time-out. Arguments always travel as a vector and the child starts without a
// shell, so no path or name can change what the command does. Worker and guest threads; a
// run keeps nothing between calls.
#pragma once

#include <string>
#include <vector>

namespace vantle {

// gcc compiles the overlay source as C++ with a GCC-compatible driver, tcc as C.
enum class HealBackend : int { gcc = 0, tcc = 1 };

// The toolchain's own tcc beside the program ("overlay_toolchain/tcc/tcc"), or empty when
// nothing exists there.
std::string toolchain_tcc_path();
bool overlay_toolchain_tcc_available();

// The absolute path of `name` in the first absolute PATH entry that holds it as an executable
// regular file; empty when none does. Relative and empty entries are skipped: they would name
// whatever the working directory holds.
std::string find_on_path(const std::string& name);
// The first of g++, gcc, cc and clang on PATH; the start-up choice of the backend and the gcc
// backend's compile use the same answer.
std::string cxx_driver_on_path();

// The compiler a backend runs now (the switches are read at every call): VANTLE_HEAL_TCC, the
// toolchain tcc or tcc on PATH; VANTLE_HEAL_CXX or the driver on PATH. Empty when none is found.
std::string overlay_compiler_path(HealBackend backend);

// One "-I<dir>" argument per include directory, for the executable directory and source root
// given (either may be empty). The source root is used only while it, its include directories
// and the overlay header with its records header belong to the current user and no one else
// can write them.
std::vector<std::string> overlay_include_flags_for(const std::string& executable_directory,
                                                   const std::string& source_root);
// The same for this program: its own directory and the source tree it was built from.
std::vector<std::string> overlay_include_flags();

// The whole argument vector of one compile, the compiler first.
std::vector<std::string> overlay_compile_argv(HealBackend backend, const std::string& compiler,
                                              const std::vector<std::string>& include_flags,
                                              const std::string& output_path, const std::string& source_path);

// Runs argv[0] (a path; it is never searched for) with argv, standard input from /dev/null and
// standard output and error into the log file, which is created or emptied. The child runs in
// its own process group, sees only descriptors 0-2, and has its own directory first in PATH.
// Returns the exit code (128 + the signal number when a signal ended it), or -1 when it could
// not start (*error says why) or ran past `timeout_seconds`, when its whole group is killed.
int run_process(const std::vector<std::string>& argv, const std::string& log_path, std::string* error,
                unsigned timeout_seconds = 60);

}  // namespace vantle
