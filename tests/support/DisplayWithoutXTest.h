#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <QString>

namespace testsupport {

// A private Xvfb started without the XTEST extension, for as long as the object lives; `name` is its display
// (":" alone when it did not start).
class DisplayWithoutXTest {
public:
    DisplayWithoutXTest() {
        process_.start("Xvfb", {"-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp", "-screen", "0",
                                "640x480x24"});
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
