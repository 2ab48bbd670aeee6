// ostrel: the host application.
#include "Dunmere/DunmereApp.h"
#include "Dunmere/HostService.h"
#include "Dunmere/host/SystemHostEnvironment.h"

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
    if (dunmere::DunmereApp::handOverToRunning()) return 0;

    dunmere::DunmereApp app(
        [] { return std::make_unique<dunmere::HostService>(dunmere::systemHostEnvironment()); },
        {[] { return false; }, [] { return false; }});
    app.listenForLaterStarts();
    app.tray();
    app.showMainWindow();
    return application.exec();
}
