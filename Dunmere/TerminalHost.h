#pragma once

#include "Kelderin/base/Queue.h"
#include "Kelderin/protocol/TerminalMessage.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// A login shell per viewer device on a pseudo-terminal: it takes the viewer's keystrokes, streams the output
// back, follows the window size, and outlives the viewer's connection for half an hour so a viewer that comes
// back finds its shell and sees its recent output again. Used on the main thread; the permission gate sits in
// front of it, so it trusts every message it is given.
class TerminalHost {
public:
    static constexpr std::size_t replayCap = 262'144;
    static constexpr std::size_t readSize = 16'384;
    static constexpr double idleSeconds = 1'800;
    // Keystrokes waiting for a shell that does not read are kept up to this much; more is dropped and logged,
    // so a stopped program cannot make a viewer's paste grow the host without bound.
    static constexpr std::size_t maxPendingInput = 4 * 1024 * 1024;
    // While more than this waits unsent toward a viewer, its shell's output is not read: a viewer that stops
    // reading stops the shell (blocked on its full pty) rather than filling the host's memory. Reading
    // resumes once it has drained below; how far it has is looked at every drainCheckSeconds.
    static constexpr std::size_t maxUnsentOutput = 1 << 20;
    static constexpr double drainCheckSeconds = 0.02;

    // The queue runs the idle timers (the main queue in the app, a manual queue in tests).
    explicit TerminalHost(kelderin::Queue& queue = kelderin::Queue::main());
    ~TerminalHost();
    TerminalHost(const TerminalHost&) = delete;
    TerminalHost& operator=(const TerminalHost&) = delete;

    // Delivers a message to the viewer with that identifier (the host drops it unless that viewer is current).
    std::function<void(const std::string& peer, const kelderin::TerminalMessage&)> send;
    // Writes a line to the host's activity log.
    std::function<void(const std::string&)> log;
    // How much still waits unsent toward that viewer (0 when it is not connected); none: nothing ever waits.
    std::function<std::size_t(const std::string& peer)> unsent;

    void handle(const kelderin::TerminalMessage& message, const std::string& peer);
    // The viewer's connection ended: its shell closes after idleSeconds unless the viewer opens it again.
    void detach(const std::string& peer);
    // Ends the viewer's shell now (close message, Terminal permission turned off, device removed, idle).
    void close(const std::string& peer);

    bool hasSession(const std::string& peer) const { return sessions_.count(peer) != 0; }
    // Whether the shell's output is held back until the viewer's link drains.
    bool outputPaused(const std::string& peer) const;
    std::optional<pid_t> shellPid(const std::string& peer) const;

    // The shell a session runs: $SHELL, else the account's login shell, else bash, else sh.
    static std::string shellPath();
    // The child's whole environment, in order; nothing else is inherited.
    static std::vector<std::string> shellEnvironment(const std::string& shell);

private:
    class Session;
    class Reaper;

    std::unique_ptr<Session> startSession(int cols, int rows, const std::string& peer);
    void readOutput(const std::string& peer);
    bool outputBacklogged(const std::string& peer) const;
    void waitForDrain(const std::string& peer);
    void shellEnded(const std::string& peer, int status);
    void idleExpired(const std::string& peer);
    void deliver(const std::string& peer, kelderin::TerminalMessage message);
    void note(const std::string& line);
    void reapLater(pid_t pid, int pidfd);

    kelderin::Queue& queue_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    // Shells that were sent SIGHUP and have not ended yet: collected when they do, so none stays a zombie.
    std::vector<std::unique_ptr<Reaper>> reapers_;
    // Idle timers hold this weakly: one that fires after the host is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dunmere
