// ostrel: the host application.
#include "Dunmere/DunmereApp.h"
#include "Dunmere/host/QuitSignals.h"
#include "Dunmere/ui/AppLocation.h"
#include "Kelderin/base/Heap.h"
#include "Kelderin/link/ConnectionBudget.h"
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Capture/X11Capturer.h"
#include "Platform/Defaults/FileDefaults.h"
#include "Platform/Events/ControlPermission.h"
#include "Platform/Workspace/Session.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

bool hasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace

int main(int argc, char** argv) {
    kelderin::Heap::tuneForLargeBuffers();
    kelderin::raiseDescriptorLimit();  // before anything sizes itself from it
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "Ostrel Host needs a graphical X11 desktop session, and DISPLAY is not set.\n"
                     "Start it from your desktop, or set DISPLAY to your X display (for example DISPLAY=:0).\n");
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ostrel Host");
    QApplication::setDesktopFileName("ostrel");
    // The host lives on in the tray when its window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // A copy started by "relaunch" outlives the old one rather than handing over to it.
    dunmere::AppLocation::waitForPredecessor();
    if (dunmere::DunmereApp::handOverToRunning()) return 0;

    // Toolkits started from now on expose their controls to the click assist and named controls.
    const bool accessibility = platform::AtspiAccessibility::enable();
    dunmere::DunmereApp app(
        {}, {[] { return platform::screenCaptureAllowed(); }, [] { return platform::hasControlPermission(); }});
    // Ended from outside (a logout, a service manager, Ctrl+C), it quits as "Quit" does and tells the phone; from
    // before the host exists, so that no moment of its life ends with the curtain up.
    dunmere::QuitSignals quitSignals([&app](int) { dunmere::QuitSignals::quitAfterBye(app.host()); });
    app.setPermissionSetup({platform::FileDefaults::standard(), &platform::waylandSession});
    app.listenForLaterStarts();
    if (!accessibility) {
        app.host().log("Couldn't switch on accessibility: taps won't snap to buttons and controls can't be pressed "
                       "by name");
    }
    app.tray();
    app.showMainWindow();
    return application.exec();
}
