#include "Dunmere/DunmereApp.h"

#include "Dunmere/HostService.h"
#include "Dunmere/MacViewer/ViewerWindow.h"
#include "Dunmere/host/SystemHostEnvironment.h"
#include "Dunmere/ui/HostTray.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/AppLocation.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Platform/Workspace/Session.h"

#include <QAction>
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenuBar>

namespace dunmere {

namespace {

// One host per desktop session: the socket lives in the user's own runtime folder (no other user can take its
// name first), named after the display the host serves, so a second session of the same user has its own.
QString instanceName() { return QString::fromStdString(platform::sessionRuntimeFile("ostrel-host")); }

// A viewer window of its own for every "Control Another Mac…", over this machine's keyring, network and sound.
QWidget* systemViewer() { return new ViewerWindow(ClientEnvironment::system()); }

}  // namespace

DunmereApp::DunmereApp(HostFactory makeHost, Checks checks, ViewerFactory makeViewer, QObject* parent)
    : QObject(parent),
      makeHost_(makeHost ? std::move(makeHost)
                         : HostFactory([this] {
                             HostEnvironment environment = systemHostEnvironment();
                             useDesktop(environment);
                             return std::make_unique<HostService>(std::move(environment));
                         })),
      checks_(std::move(checks)),
      makeViewer_(makeViewer ? std::move(makeViewer) : ViewerFactory(systemViewer)),
      viewerAction_(new QAction("Control Another Mac\u2026", this)),
      updatesAction_(new QAction("Check for Updates\u2026", this)) {
    viewerAction_->setObjectName(ObjectNames::controlAnotherMacAction);
    viewerAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    // One action in every window's menu: the shortcut works wherever the app has focus.
    viewerAction_->setShortcutContext(Qt::ApplicationShortcut);
    connect(viewerAction_, &QAction::triggered, this, [this] { openViewer(); });
    // No software-update service on Linux: the distribution's packages update the app.
    updatesAction_->setObjectName(ObjectNames::checkForUpdatesAction);
    updatesAction_->setEnabled(false);
}

DunmereApp::~DunmereApp() {
    delete mainWindow_.data();
    tray_.reset();
}

HostApi& DunmereApp::host() {
    if (!host_) host_ = makeHost_();
    return *host_;
}

void DunmereApp::useDesktop(HostEnvironment& environment) {
    // The host lives no longer than the app, whose tray goes first.
    dunmere::useDesktop(environment, [this] { return tray_ ? tray_->iconFrame() : std::nullopt; });
}

HostTray& DunmereApp::tray() {
    if (!tray_) {
        tray_ = std::make_unique<HostTray>(host());
        connect(tray_.get(), &HostTray::openRequested, this, [this] { showMainWindow(); });
        connect(tray_.get(), &HostTray::quitRequested, qApp, &QApplication::quit);
    }
    return *tray_;
}

void DunmereApp::installMenus(QMainWindow* window) {
    QMenu* file = window->menuBar()->addMenu("&File");
    file->addAction(viewerAction_);
    file->addSeparator();
    QAction* quit = file->addAction("&Quit");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit);
    QMenu* help = window->menuBar()->addMenu("&Help");
    help->addAction(updatesAction_);
}

void DunmereApp::showMainWindow() {
    if (!mainWindow_) {
        auto* window = new QMainWindow;
        window->setObjectName(ObjectNames::mainWindow);
        window->setWindowTitle("Ostrel Host");
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto* view = new HostView(host(), checks_.screen, checks_.control, kelderin::Clock::system(), window);
        connect(view, &HostView::openViewerRequested, this, [this] { openViewer(); });
        window->setCentralWidget(view);
        installMenus(window);
        window->adjustSize();
        window->setFixedWidth(window->sizeHint().width());
        window->resize(window->width(), HostView::idealHeight);
        mainWindow_ = window;
        // The window's task, for as long as it lives: starts the host (safe again, and nothing once it
        // listens), then watches the permissions. X11 reports capture as soon as it works, so nothing needs a
        // fresh process to see a grant: the relaunch check stays empty.
        view->permissionLoop().start({[this] { host().start(); }, permissionSetup_.memory,
                                      AppLocation::runningProgram(), &AppLocation::relaunch, nullptr, {},
                                      permissionSetup_.wayland});
    }
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

QWidget* DunmereApp::openViewer() {
    QWidget* window = makeViewer_();
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (auto* main = qobject_cast<QMainWindow*>(window)) installMenus(main);
    else window->addAction(viewerAction_);
    window->show();
    return window;
}

bool DunmereApp::handOverToRunning() {
    QLocalSocket socket;
    socket.connectToServer(instanceName());
    if (!socket.waitForConnected(500)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(500);
    return true;
}

void DunmereApp::listenForLaterStarts() {
    instanceServer_ = new QLocalServer(this);
    instanceServer_->setSocketOptions(QLocalServer::UserAccessOption);
    // A server left behind by a crash would keep the name.
    QLocalServer::removeServer(instanceName());
    instanceServer_->listen(instanceName());
    connect(instanceServer_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = instanceServer_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            showMainWindow();
        }
    });
}

}  // namespace dunmere
