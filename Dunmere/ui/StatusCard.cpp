#include "Dunmere/ui/StatusCard.h"

#include "Dunmere/ui/CardText.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/RoutePopover.h"
#include "Dunmere/ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

namespace {

QColor statusColour(HostPage::StatusColour colour) {
    switch (colour) {
    case HostPage::StatusColour::red: return QColor(0xFF, 0x3B, 0x30);
    case HostPage::StatusColour::green: return QColor(0x34, 0xC7, 0x59);
    case HostPage::StatusColour::blue: return QColor(0x00, 0x7A, 0xFF);
    case HostPage::StatusColour::orange: return QColor(0xFF, 0x95, 0x00);
    }
    return {};
}

}  // namespace

StatusCard::StatusCard(HostView& view, QWidget* parent)
    : Card(quaternaryFill(0.5), 12, parent), view_(view) {
    setObjectName(ObjectNames::statusCard);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);

    symbol_ = new QLabel(this);
    symbol_->setObjectName(ObjectNames::statusSymbol);
    symbol_->setFixedSize(30, 30);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = plainLabel({}, this);
    title_->setObjectName(ObjectNames::statusTitle);
    QFont big = title_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.35);
    title_->setFont(big);
    title_->setWordWrap(true);
    column->addWidget(title_);
    subtitle_ = secondaryLabel({}, this);
    subtitle_->setObjectName(ObjectNames::statusSubtitle);
    subtitle_->setWordWrap(true);
    column->addWidget(subtitle_);
    route_ = new QPushButton(this);
    route_->setObjectName(ObjectNames::statusRouteLink);
    route_->setFlat(true);
    route_->setCursor(Qt::PointingHandCursor);
    route_->setToolTip("How this iPhone connects");
    route_->setStyleSheet("QPushButton { color: #007AFF; text-align: left; padding: 0; border: none; }");
    connect(route_, &QPushButton::clicked, this, &StatusCard::openRoute);
    column->addWidget(route_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);

    end_ = new QPushButton("End", this);
    end_->setObjectName(ObjectNames::statusEnd);
    end_->setStyleSheet("color: #FF3B30;");
    connect(end_, &QPushButton::clicked, this, [this] { view_.host().closePeer("ended on Mac"); });
    row->addWidget(end_, 0, Qt::AlignVCenter);

    HostApi& host = view_.host();
    for (auto signal : {&HostApi::authorizedChanged, &HostApi::peerNameChanged, &HostApi::controllingChanged,
                        &HostApi::streamingChanged, &HostApi::trustedChanged, &HostApi::stateChanged,
                        &HostApi::peerRouteChanged}) {
        connect(&host, signal, this, &StatusCard::refresh);
    }
    connect(&view_, &HostView::permissionsChanged, this, &StatusCard::refresh);
    refresh();
}

void StatusCard::refresh() {
    HostApi& host = view_.host();
    const HostPage::StatusLine line = HostPage::statusLine({.authorized = host.authorized(),
                                                            .peerName = host.peerName(),
                                                            .controlling = host.controlling(),
                                                            .streaming = host.streaming(),
                                                            .screenOK = view_.screenOK(),
                                                            .axOK = view_.axOK(),
                                                            .hasTrusted = !host.trusted().empty()});
    const QColor colour = statusColour(line.colour);
    setFill(tint(colour, 0.1));
    symbol_->setPixmap(symbolIcon(line.symbol, colour).pixmap(30, 30));
    setSymbol(symbol_, line.symbol);
    title_->setText(QString::fromStdString(line.title));

    const std::optional<HostApi::Route> route = host.authorized() ? host.peerRoute() : std::nullopt;
    if (route) {
        route_->setText(QString::fromStdString(HostPage::routeLabel(*route)));
        route_->setIcon(symbolIcon(HostPage::routeSymbol(*route), QColor(0x00, 0x7A, 0xFF)));
        setSymbol(route_, HostPage::routeSymbol(*route));
    }
    route_->setVisible(route.has_value());
    subtitle_->setText(QString::fromStdString(line.subtitle));
    subtitle_->setVisible(!route && !line.subtitle.empty());
    // The popover goes with its link, and shows the route it was opened for.
    const int shown = route ? static_cast<int>(*route) : -1;  // no route is -1, which no popover shows
    if (popover_ && popover_->property("route").toInt() != shown) closeRoute();
    end_->setVisible(HostPage::offersEnd(host.state()));
}

void StatusCard::openRoute() {
    const std::optional<HostApi::Route> route = view_.host().authorized() ? view_.host().peerRoute() : std::nullopt;
    if (!route || popover_) return;
    popover_ = new RoutePopover(view_.host(), *route, [this] { view_.showAdvanced(); }, route_);
    popover_->setProperty("route", static_cast<int>(*route));
    connect(popover_, &RoutePopover::closed, this, [this] { popover_ = nullptr; });
    popover_->adjustSize();
    // Under the link, its left edge kept on the link's screen.
    QPoint at = route_->mapToGlobal(QPoint(0, route_->height() + 4));
    popover_->move(at);
    popover_->show();
}

void StatusCard::closeRoute() {
    if (popover_) popover_->close();
    popover_ = nullptr;
}

}  // namespace dunmere
