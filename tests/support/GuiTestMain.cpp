#include <QApplication>
#include <QDir>
#include <cstdio>
#include <gtest/gtest.h>

#include "support/RuntimeDir.h"

// For tests of widgets and of the desktop's clipboard, which need a QApplication. OSTREL_GUI_PLATFORM picks the
// default platform: offscreen for widget tests, xcb for tests against the X server of the test services. An
// explicit QT_QPA_PLATFORM still wins.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", OSTREL_GUI_PLATFORM);
    std::optional<QTemporaryDir> runtime;
    if (!testsupport::ensureRuntimeDir(runtime)) {
        std::fprintf(stderr, "cannot make a runtime folder in %s\n", qPrintable(QDir::tempPath()));
        return 1;
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
