#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>

#include "Kelderin/base/Queue.h"
#include "support/Wait.h"

int main(int argc, char** argv) {
    // Default to offscreen so the binary runs, and gtest discovery can list it, without a display;
    // an explicit QT_QPA_PLATFORM (xcb under Xvfb) still wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a session's runtime folder, one of this run's own (made by mkdtemp, so 0700, and removed at
    // exit), never a fixed name in the shared temporary folder that another user could have made first.
    std::optional<QTemporaryDir> runtime;
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        runtime.emplace(QDir::tempPath() + "/ostrel-test-runtime-XXXXXX");
        if (!runtime->isValid()) {
            std::fprintf(stderr, "cannot make a runtime folder: %s\n", qPrintable(runtime->errorString()));
            return 1;
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A connection a test let go may still be ending on its own thread: let it finish rather than cut it off
    // at exit, where its thread's state would look leaked.
    testsupport::waitFor([] { return kelderin::SerialQueue::running() == 0; }, 5000);
    return result;
}
