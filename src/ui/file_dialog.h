// The file chooser and the notices that asset resolution shows the player. On a desktop (a
// display is set and zenity is installed) they are zenity's dialogs; in a terminal session
// (standard input and standard error are terminals and CI is unset) a prompt on the terminal and
// lines on standard error; anywhere else the chooser counts as cancelled at once, so a headless
// or CI run never blocks. Called on the session's thread while it boots.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantle {

enum class NoticeKind { Error, Warning };

class AssetDialogs {
public:
    virtual ~AssetDialogs() = default;
    // The path the player chose, or nullopt when the chooser was cancelled or failed. filter is
    // a list of description and pattern texts, each ended by a NUL, the list ended by an empty
    // text; null means every file.
    virtual std::optional<std::string> choose_file(const char* title, const char* filter) = 0;
    virtual void notify(NoticeKind kind, const char* caption, const std::string& text) = 0;
};

// The chooser of the environment the program runs in (decided at each call).
AssetDialogs& platform_dialogs();

// Description and pattern pairs of a filter list; {"All Files", "*.*"} when filter is null.
std::vector<std::pair<std::string, std::string>> filter_pairs(const char* filter);
// The argument vectors handed to zenity (program name first).
std::vector<std::string> zenity_chooser_args(const char* title, const char* filter);
std::vector<std::string> zenity_notice_args(NoticeKind kind, const char* caption, const std::string& text);

}  // namespace vantle
