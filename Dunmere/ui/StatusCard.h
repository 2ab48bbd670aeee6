#pragma once

#include "Dunmere/ui/Card.h"
#include "Dunmere/ui/RoutePopover.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace dunmere {

class HostView;

// The page's first block: what the host is doing in one line, the route of an authorized phone as a link to
// its explanation, and "End" while a connection is up.
class StatusCard : public Card {
    Q_OBJECT
public:
    explicit StatusCard(HostView& view, QWidget* parent = nullptr);

    // Whether the route popover is open.
    bool showRoute() const { return popover_ != nullptr; }
    RoutePopover* routePopover() const { return popover_; }
    void openRoute();

private:
    void refresh();
    void closeRoute();

    HostView& view_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* route_ = nullptr;
    QPushButton* end_ = nullptr;
    QPointer<RoutePopover> popover_;
};

}  // namespace dunmere
