#include <QCoreApplication>
#include <cstdio>
#include <gtest/gtest.h>

#include "Kelderin/base/Queue.h"
#include "support/RuntimeDir.h"
#include "support/Wait.h"

int main(int argc, char** argv) {
    // Default to offscreen so the binary runs, and gtest discovery can list it, without a display;
    // an explicit QT_QPA_PLATFORM (xcb under Xvfb) still wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::optional<QTemporaryDir> runtime;
    if (!testsupport::ensureRuntimeDir(runtime)) {
        std::fprintf(stderr, "cannot make a runtime folder in %s\n", qPrintable(QDir::tempPath()));
        return 1;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A connection a test let go may still be ending on its own thread: let it finish rather than cut it off
    // at exit, where its thread's state would look leaked.
    testsupport::waitFor([] { return kelderin::SerialQueue::running() == 0; }, 5000);
    return result;
}
