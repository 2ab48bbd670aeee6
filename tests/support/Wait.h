#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until the predicate holds or the time runs out; returns whether it held.
// For real sockets and threads only: timers of the code under test run on a manual queue instead.
inline bool waitFor(const std::function<bool()>& predicate, int milliseconds = 5000) {
    QDeadlineTimer deadline(milliseconds);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace testsupport
