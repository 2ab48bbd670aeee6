#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until the predicate holds or the time runs out; returns whether it held.
// For real sockets and threads only: timers of the code under test run on a manual queue instead.
// The limit only bounds a failing wait, so it is generous: CI machines may be small and loaded.
inline bool waitFor(const std::function<bool()>& predicate, int milliseconds = 20000) {
    QDeadlineTimer deadline(milliseconds);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace testsupport
