#pragma once

#include <csignal>
#include <functional>
#include <iterator>
#include <memory>

class QSocketNotifier;

namespace dunmere {

class HostApi;

// SIGTERM, SIGINT and SIGHUP (a logout, a service manager stopping the app, Ctrl+C in a terminal) as a call on the
// main thread, so that the app ends as a quit does rather than dying with its curtain up. The handler only writes
// the signal's number into a pipe, the one thing a handler may safely do; the event loop reads it. One object per
// process; the default handling comes back when it goes.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void(int signal)> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // What the app and the host fixture do on one: say bye to the peer in session, whose end lifts the curtain,
    // and quit the event loop once that connection ended (or after 2 s at most); at once when none is in session.
    static void quitAfterBye(HostApi& host);
    static constexpr const char* byeReason = "quit on Mac";

private:
    static constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP};
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[std::size(handled)];
};

}  // namespace dunmere
