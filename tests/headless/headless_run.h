// Runs the headless runner as a child process and reads back what it printed: the status
// line, the frame digest, the registers and the memory words.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/types.h"

namespace headless {

struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string frame_sha1;
    std::map<std::string, u32> regs;              // "r0".."r15", "cpsr"
    std::map<u32, std::vector<u32>> memory;       // address -> words

    u32 reg(const std::string& name) const {
        auto it = regs.find(name);
        return it == regs.end() ? 0xDEADDEADu : it->second;
    }
};

inline std::string read_all(FILE* f) {
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

// What a shell command prints on standard output, without the final line end.
inline std::string command_output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text = read_all(pipe);
    pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

inline void parse_output(Result& r) {
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("frame_sha1=", 0) == 0) {
            r.frame_sha1 = line.substr(11);
        } else if (line.rfind("r0=", 0) == 0) {
            std::istringstream fields(line);
            std::string field;
            while (fields >> field) {
                const auto eq = field.find('=');
                if (eq != std::string::npos)
                    r.regs[field.substr(0, eq)] = static_cast<u32>(std::stoul(field.substr(eq + 1), nullptr, 16));
            }
        } else if (line.rfind("mem ", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::string address_text, word;
            fields >> address_text;
            const u32 address = static_cast<u32>(std::stoul(address_text, nullptr, 16));
            auto& words = r.memory[address];
            while (fields >> word) words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
    }
}

// Runs `vantle_headless ARGS`; standard error goes to a temporary file. A non-empty `wrapper`
// (a command such as "timeout 60") runs the runner under it.
inline Result run(const std::string& args, const std::string& wrapper = "") {
    Result r;
    char err_path[] = "/tmp/vantle_headless_err_XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd >= 0) close(fd);
    std::string command = wrapper.empty() ? std::string() : wrapper + " ";
    command.append("'").append(VANTLE_HEADLESS_BIN).append("' ").append(args).append(" 2>'").append(err_path).append("'");
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    r.out = read_all(pipe);
    const int status = pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* err = std::fopen(err_path, "r")) {
        r.err = read_all(err);
        std::fclose(err);
    }
    std::remove(err_path);
    parse_output(r);
    return r;
}

}  // namespace headless
