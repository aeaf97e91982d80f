// A stand-in for the relaunched program: writes its arguments, working directory, session,
// environment and open descriptors to "$QEL_RECORD" (then renames it into place, so a reader
// never sees half), and a line to each output stream.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    const char* record = std::getenv("QEL_RECORD");
    if (record == nullptr) return 2;
    const std::string partial = std::string(record) + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(out, "cwd %s\n", cwd);
    std::fprintf(out, "session_leader %d\n", getsid(0) == getpid() ? 1 : 0);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
    const int own = fileno(out);
    if (DIR* fds = opendir("/proc/self/fd"); fds != nullptr) {
        const int listing = dirfd(fds);
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd != listing) std::fprintf(out, "fd %d\n", fd);
        }
        closedir(fds);
    }
    std::fclose(out);
    std::printf("recorder stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "recorder stderr\n");
    std::rename(partial.c_str(), record);
    return 0;
}
