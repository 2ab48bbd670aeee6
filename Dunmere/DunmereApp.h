#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/HostEnvironment.h"
#include "Platform/Defaults/Defaults.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include <QMainWindow>

class QAction;
class QLocalServer;

namespace dunmere {

class HostTray;

// The application: the one host of the process (made on first use, never replaced), its tray icon, the main
// window "Ostrel Host" (closing it leaves the host and the tray; reopening makes a fresh one), and the viewer
// windows that "Control Another Mac…" (Ctrl+Shift+K, anywhere in the app) opens.
class DunmereApp : public QObject {
    Q_OBJECT
public:
    using HostFactory = std::function<std::unique_ptr<HostApi>()>;
    // Whether this desktop lets the host see the screen, and drive it.
    struct Checks {
        std::function<bool()> screen;
        std::function<bool()> control;
    };
    // Makes a window that controls another computer.
    using ViewerFactory = std::function<QWidget*()>;

    // Without makeHost the host runs on this machine's real parts (systemHostEnvironment, then useDesktop).
    DunmereApp(HostFactory makeHost, Checks checks, ViewerFactory makeViewer = {}, QObject* parent = nullptr);
    ~DunmereApp() override;

    HostApi& host();
    // Sets the desktop's real parts on `environment` (useDesktop on the X display of $DISPLAY), its chrome reader
    // telling the phone where this app's tray icon is.
    void useDesktop(HostEnvironment& environment);
    HostTray& tray();
    // Shows the main window, making a new one when none is open, and starts the host.
    void showMainWindow();
    QMainWindow* mainWindow() const { return mainWindow_; }
    QWidget* openViewer();
    QAction* controlAnotherMacAction() const { return viewerAction_; }
    QAction* checkForUpdatesAction() const { return updatesAction_; }

    // One instance per desktop session: a second start asks the running one to show its window and returns true.
    static bool handOverToRunning();
    // Listens for later starts; they raise this one's window.
    void listenForLaterStarts();
    // What the main window's permission watch uses beside the checks: where it remembers the program path it ran
    // its one-time step for (none: the step is skipped), and whether the session is a Wayland one (empty: no),
    // which words what the setup card says is missing.
    struct PermissionSetup {
        std::shared_ptr<platform::Defaults> memory;
        std::function<bool()> wayland;
    };
    void setPermissionSetup(PermissionSetup setup) { permissionSetup_ = std::move(setup); }

private:
    void installMenus(QMainWindow* window);

    HostFactory makeHost_;
    Checks checks_;
    ViewerFactory makeViewer_;
    std::unique_ptr<HostApi> host_;
    std::unique_ptr<HostTray> tray_;
    QPointer<QMainWindow> mainWindow_;
    QAction* viewerAction_;
    QAction* updatesAction_;
    QLocalServer* instanceServer_ = nullptr;
    PermissionSetup permissionSetup_;
};

}  // namespace dunmere
