#pragma once

#include "Dunmere/HostApi.h"
#include "Kelderin/base/Geometry.h"

#include <QObject>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace dunmere {

// The host's icon in the desktop's tray: its symbol tells the session's state, its menu who is there, with
// "End session", "Open Ostrel Host" and "Quit". The app runs on without a tray host; the menu still exists.
class HostTray : public QObject {
    Q_OBJECT
public:
    explicit HostTray(HostApi& host, QObject* parent = nullptr);
    ~HostTray() override;

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* icon() const { return icon_; }
    QString symbol() const;
    // Where the icon sits in the tray, in the X server's pixels; none while no tray shows it.
    std::optional<kelderin::Rect> iconFrame() const;

Q_SIGNALS:
    void openRequested();
    void quitRequested();

private:
    void refresh();

    HostApi& host_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_;
    QAction* line_;
    QAction* endSession_;
};

}  // namespace dunmere
