// The window's two permission checks on real X servers: the test services' Xvfb, a second one without XTEST,
// and the same display in a session that calls itself Wayland.
#include "Dunmere/ui/PermissionLoop.h"
#include "Platform/Capture/X11Capturer.h"
#include "Platform/Events/ControlPermission.h"
#include "Platform/Events/XTestConnection.h"

#include "support/DisplayWithoutXTest.h"
#include "support/Wait.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

// Puts an environment variable back as it was, set or not.
struct RestoreVariable {
    explicit RestoreVariable(const char* name) : name(name), was(qEnvironmentVariableIsSet(name)), value(qgetenv(name)) {}
    ~RestoreVariable() {
        if (was) qputenv(name, value);
        else qunsetenv(name);
    }
    const char* name;
    bool was;
    QByteArray value;
};

TEST(PermissionChecks, TheLoopReadsWhatTheSessionAllows) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    RestoreVariable display("DISPLAY"), session("XDG_SESSION_TYPE"), wayland("WAYLAND_DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    dunmere::PermissionLoop loop({[] { return platform::screenCaptureAllowed(); }, &platform::hasControlPermission});
    EXPECT_TRUE(loop.screenOK());
    EXPECT_TRUE(loop.axOK());

    // An X server without XTEST: the screen can be seen, not driven.
    testsupport::DisplayWithoutXTest bare;
    ASSERT_NE(bare.name, ":") << "Xvfb without XTest did not start";
    qputenv("DISPLAY", bare.name.toUtf8());
    ASSERT_TRUE(testsupport::waitFor([] { return platform::XTestConnection::open() != nullptr; }, 10000))
        << "the display never answered";
    loop.refresh();
    EXPECT_TRUE(loop.screenOK());
    EXPECT_FALSE(loop.axOK());

    // A Wayland session: neither, even on a display that offers both.
    qputenv("DISPLAY", display.value);
    qputenv("XDG_SESSION_TYPE", "wayland");
    loop.refresh();
    EXPECT_FALSE(loop.screenOK());
    EXPECT_FALSE(loop.axOK());
    qputenv("XDG_SESSION_TYPE", "x11");
    loop.refresh();
    EXPECT_TRUE(loop.screenOK() && loop.axOK()) << "back on X11";
}

}  // namespace
