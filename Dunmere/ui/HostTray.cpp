#include "Dunmere/ui/HostTray.h"

#include "Dunmere/ui/HostPage.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/Symbols.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

namespace dunmere {

namespace {

// A menu item shows its text as it stands: "&" would otherwise mark a shortcut letter.
QString menuText(const std::string& text) { return QString::fromStdString(text).replace('&', "&&"); }

}  // namespace

HostTray::HostTray(HostApi& host, QObject* parent)
    : QObject(parent), host_(host), menu_(std::make_unique<QMenu>()), icon_(new QSystemTrayIcon(this)) {
    menu_->setObjectName(ObjectNames::trayMenu);
    line_ = menu_->addAction(QString());
    line_->setObjectName(ObjectNames::trayLine);
    line_->setEnabled(false);
    endSession_ = menu_->addAction("End session");
    endSession_->setObjectName(ObjectNames::trayEndSession);
    connect(endSession_, &QAction::triggered, this, [this] { host_.closePeer("ended on Mac"); });
    menu_->addSeparator();
    QAction* open = menu_->addAction("Open Ostrel Host");
    open->setObjectName(ObjectNames::trayOpen);
    connect(open, &QAction::triggered, this, &HostTray::openRequested);
    QAction* quit = menu_->addAction("Quit");
    quit->setObjectName(ObjectNames::trayQuit);
    connect(quit, &QAction::triggered, this, &HostTray::quitRequested);

    icon_->setContextMenu(menu_.get());
    icon_->setToolTip("Ostrel Host");
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) Q_EMIT openRequested();
    });
    for (auto signal : {&HostApi::authorizedChanged, &HostApi::peerNameChanged, &HostApi::controllingChanged,
                        &HostApi::streamingChanged}) {
        connect(&host_, signal, this, [this] { refresh(); });
    }
    refresh();
    icon_->show();
}

HostTray::~HostTray() = default;

QString HostTray::symbol() const { return icon_->property("symbol").toString(); }

std::optional<kelderin::Rect> HostTray::iconFrame() const {
    const QRect frame = icon_->geometry();
    if (!icon_->isVisible() || frame.isEmpty()) return std::nullopt;
    // Qt places it in device-independent pixels; the panels the chrome reader sees are in the server's.
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    return kelderin::Rect{frame.x() * ratio, frame.y() * ratio, frame.width() * ratio, frame.height() * ratio};
}

void HostTray::refresh() {
    const auto content = HostPage::trayMenu(host_.authorized(), host_.peerName(), host_.controlling(), host_.streaming());
    line_->setText(menuText(content.line));
    endSession_->setVisible(content.endSession);
    const std::string_view symbol = HostPage::traySymbol(host_.authorized(), host_.controlling(), host_.streaming());
    // Our own pictures, never the theme's: the picture is the state. Grey while no phone is in a session.
    icon_->setIcon(ownSymbolIcon(symbol, paletteColour(host_.authorized() ? HostPage::Colour::accent
                                                                          : HostPage::Colour::idle)));
    icon_->setProperty("symbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
}

}  // namespace dunmere
