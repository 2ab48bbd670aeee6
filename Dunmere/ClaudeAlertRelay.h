#pragma once

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/protocol/RemoteMessage.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dunmere {

// Relays a coding agent's events to the phone. The agent appends one JSON record a line to an events file; every
// poll interval, while a session is authorized, the relay reads the file's tail and sends the records newer than
// `seen`: a finished agent as an alert, an agent waiting for its user as a question the phone answers with Allow
// or Deny. Only the questions it sent in the current session may be answered, each once. The texts reach the phone
// without control or format characters. It only reads the file. Main thread only.
class ClaudeAlertRelay {
public:
    static constexpr double pollInterval = 2.0;
    // Each poll reads at most this much of the file's end, and sends at most this many records.
    static constexpr std::size_t tailBytes = 65536;
    static constexpr std::size_t maxPerPoll = 5;

    // `seen` starts at the clock's wall time: nothing written before the relay was made is sent.
    ClaudeAlertRelay(std::filesystem::path eventsFile, kelderin::Queue& queue, const kelderin::Clock& clock);
    ~ClaudeAlertRelay();
    ClaudeAlertRelay(const ClaudeAlertRelay&) = delete;
    ClaudeAlertRelay& operator=(const ClaudeAlertRelay&) = delete;

    // "ClaudeAlerts/events.jsonl" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share).
    static std::filesystem::path defaultEventsFile();

    // Polls every interval from now on (the first poll one interval from now); nothing when already started.
    void start();
    bool started() const { return timer_ != nullptr; }
    // One pass over the events file.
    void poll();

    // The question's id for a record: its time stamp as the shortest decimal that reads back as the same number,
    // with at least one digit after the point (12 gives "12.0"), a bar, and the project.
    static std::string askID(double ts, const std::string& project);
    // The project an answer's id names: the id split at its first bar, empty pieces dropped, the last piece
    // ("12.0|site|admin" gives "site|admin", "a|" gives "a"); empty when nothing is left.
    static std::string projectOf(const std::string& id);

    // A session begins: only records written from `now` on are relayed, and only its own questions answered.
    void beginSession(double now);
    // Whether `id` is a question sent in this session and not answered yet; it counts as answered from now on.
    bool takeQuestion(const std::string& id);

    // Seconds since 1970 of the newest record relayed.
    double seen;
    // Sends to the current peer, if any.
    std::function<void(kelderin::RemoteMessage)> send;
    // Whether a session is authorized now.
    std::function<bool()> isAuthorized;

private:
    void schedule();

    // The questions of this session still open, oldest first; the oldest go past maxOpenQuestions.
    static constexpr std::size_t maxOpenQuestions = 64;
    std::deque<std::string> openQuestions_;
    std::filesystem::path eventsFile_;
    kelderin::Queue& queue_;
    std::shared_ptr<kelderin::QueueTimer> timer_;
    // The timer holds this weakly: a tick after the relay is gone does nothing.
    std::shared_ptr<ClaudeAlertRelay*> self_;
};

}  // namespace dunmere
