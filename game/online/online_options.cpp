/*
 * Splits a command line into a record of online options and the words left over. One pass offers
 * each word, with the one after it, to take_value, which stores the value through the converter
 * for its field. Bad numbers raise no error here, so the caller has to judge the values.
 */
#include "online/online_options.h"

#include <cstdlib>

namespace zorazoriz {

namespace {

constexpr const char* kTokenVariable = "VANTLE_ONLINE_TOKEN";

// Stops at the first character that is not a digit: "12ab" gives 12.
u32 read_unsigned(const std::string& text) {
    u64 value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<u64>(text[i] - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the text is;
        // larger numbers become 0xFFFFFFFF.
        if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<u32>(value);
}

// One sign is taken off first: "-5" gives -5, but "--5" gives 0.
long read_signed(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const long magnitude = static_cast<long>(read_unsigned(text.substr(start)));
    return negative ? -magnitude : magnitude;
}

// The word "env" is recognised before the number rule, which would read it as 0.
u32 read_session(const std::string& text) {
    if (text != "env") return read_unsigned(text);
    const char* value = std::getenv(kTokenVariable);
    // Converted before the variable is unset, because the pointer from getenv may not outlive
    // that.
    const u32 session = value != nullptr ? read_unsigned(value) : 0;
    ::unsetenv(kTokenVariable);
    return session;
}

// Stores the value of an online option that takes one; false for any other word.
bool take_value(OnlineOptions& options, const std::string& word, const std::string& value) {
    if (word == "--online-join") {
        options.join = read_signed(value);
    } else if (word == "--online-server") {
        options.server = value;
    } else if (word == "--online-name") {
        options.name = value;
    } else if (word == "--online-resume") {
        options.resume = read_session(value);
    } else if (word == "--online-peer") {
        options.peer = read_unsigned(value);
    } else if (word == "--online-match") {
        options.match = read_unsigned(value);
    } else if (word == "--online-seat") {
        options.seat = read_unsigned(value);
    } else if (word == "--online-room") {
        options.room = read_unsigned(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

OnlineOptions read_online_options(const std::vector<std::string>& arguments, const std::string& default_server,
                                  std::vector<std::string>& kept) {
    OnlineOptions options;
    options.server = default_server;
    kept.clear();
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (i > 0 && word == "--online-host") {
            options.host = true;
        } else if (i > 0 && i + 1 < arguments.size() && take_value(options, word, arguments[i + 1])) {
            // Skips the value, so it is never read as an option itself. When an option is
            // repeated, the last one wins.
            ++i;
        } else {
            kept.push_back(word);
        }
    }
    return options;
}

}  // namespace zorazoriz
