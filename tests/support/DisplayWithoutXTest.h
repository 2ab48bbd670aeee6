#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <QString>

namespace testsupport {

// A private Xvfb started without the XTEST extension, for as long as the object lives; `name` is its display
// (":" alone when it did not start). It never resets: an X server resets each time its last client leaves, and a
// connection made during the reset is dropped, so each check's own short connection would make the next one
// fail at random. A desktop's server always has clients (the window manager at least) and never does that.
class DisplayWithoutXTest {
public:
    DisplayWithoutXTest() {
        process_.start("Xvfb", {"-displayfd", "1", "-extension", "XTEST", "-noreset", "-nolisten", "tcp", "-screen",
                                "0", "640x480x24"});
        testsupport::waitFor([&] { return process_.canReadLine(); }, 15000);
        name = ":" + QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~DisplayWithoutXTest() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    QString name;

private:
    QProcess process_;
};

}  // namespace testsupport
