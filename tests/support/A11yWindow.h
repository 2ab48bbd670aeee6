#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// A GTK 3 (tests/support/a11y_gtk_window.py) or Qt 6 (tests/support/A11yQtWindow.cpp) test window on the test display, shown and focused on return.
// Its standard output carries what happened in it ("saved", "quit").
class A11yWindow {
public:
    // Fails the test when the desktop the accessibility tests need is missing.
    static bool desktopPresent() {
        const bool present = qEnvironmentVariableIsSet("DISPLAY") && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_TRUE(present) << "DISPLAY and DBUS_SESSION_BUS_ADDRESS must name the test services' X server and bus";
        return present;
    }

    enum class Toolkit { gtk, qt };

    explicit A11yWindow(const QString& title, Toolkit toolkit = Toolkit::gtk) {
        if (toolkit == Toolkit::gtk) {
            process_.setProgram("/usr/bin/python3");
            process_.setArguments({QStringLiteral(OSTREL_SOURCE_DIR "/tests/support/a11y_gtk_window.py"), title});
        } else {
#ifdef OSTREL_A11Y_QT_WINDOW
            process_.setProgram(QStringLiteral(OSTREL_A11Y_QT_WINDOW));
#endif
            process_.setArguments({title});
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QT_QPA_PLATFORM", "xcb");
            process_.setProcessEnvironment(environment);
        }
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        ready_ = waitFor([this] { return said("ready") || process_.state() == QProcess::NotRunning; }, 20000) &&
                 said("ready");
    }
    ~A11yWindow() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    bool ready() const { return ready_; }
    qint64 pid() const { return process_.processId(); }
    bool said(const QString& word) {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_.split('\n').contains(word);
    }
    void send(const QString& line) { process_.write((line + '\n').toUtf8()); }
    bool finished() const { return process_.state() == QProcess::NotRunning; }

private:
    QProcess process_;
    QString output_;
    bool ready_ = false;
};

}  // namespace testsupport
