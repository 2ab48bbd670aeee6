#pragma once

#include "Dunmere/HostApi.h"

#include <QFrame>

#include <functional>

class QCheckBox;
class QLabel;

namespace dunmere {

// How the authorized phone reached this computer, with the two remote-access switches and "Advanced…". A popup:
// a click outside closes it, like any popover.
class RoutePopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 340;

    RoutePopover(HostApi& host, HostApi::Route route, std::function<void()> openAdvanced, QWidget* parent);

Q_SIGNALS:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void showSettings();

    HostApi& host_;
    QLabel* headline_ = nullptr;
    QCheckBox* remote_ = nullptr;
    QCheckBox* relay_ = nullptr;
    QLabel* remoteTitle_ = nullptr;
    QLabel* relayTitle_ = nullptr;
};

}  // namespace dunmere
