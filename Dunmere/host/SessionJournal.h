#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dunmere {

// The durable record of what the host logged: one JSON object {"ts", "event"} per line in sessions.jsonl,
// in a folder only the user can open. It survives restarts, so the activity log and the phone's recap can be
// refilled from it. The file is rotated into sessions.1.jsonl once it passes 1,000,000 bytes. Never reports an
// error: a journal that cannot be written leaves the host running as before. Used on the main thread.
class SessionJournal {
public:
    static constexpr std::uintmax_t rotateAbove = 1'000'000;
    static constexpr const char* folderName = "Farlink";
    static constexpr const char* fileName = "sessions.jsonl";
    static constexpr const char* rotatedName = "sessions.1.jsonl";

    // Creates the folder (0700) when missing; the file is made by the first append.
    explicit SessionJournal(std::filesystem::path folder = defaultFolder());

    // Appends one line for the event at that time (seconds since 1970).
    void append(const std::string& event, double unixSeconds);
    // The last n lines of the current file as display lines (local date and time, two spaces, event), oldest
    // first; damaged lines among them are dropped afterwards, so fewer than n may come back.
    std::vector<std::string> recent(std::size_t n) const;

    const std::filesystem::path& url() const { return url_; }

    // $XDG_STATE_HOME/Farlink (~/.local/state/Farlink when unset).
    static std::filesystem::path defaultFolder();

private:
    void rotateIfNeeded();

    std::filesystem::path url_;
};

}  // namespace dunmere
