#include "Dunmere/ui/Symbols.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <map>
#include <string>

namespace dunmere {

namespace {

// Freedesktop icon names standing in for the window's symbols.
const std::map<std::string_view, const char*>& themeNames() {
    static const std::map<std::string_view, const char*> names{
        {"display", "video-display"},
        {"house.fill", "go-home"},
        {"iphone", "phone"},
        {"gearshape", "preferences-system"},
        {"list.bullet.rectangle", "view-list-text"},
        {"shield.lefthalf.filled", "security-medium"},
        {"questionmark.circle", "help-about"},
        {"person.crop.circle.fill", "user-available"},
        {"rectangle.dashed.badge.record", "media-record"},
        {"hand.tap", "input-mouse"},
        {"hand.tap.fill", "input-mouse"},
        {"globe", "network-workgroup"},
        {"lock.icloud", "network-vpn"},
        {"cup.and.saucer", "preferences-desktop-screensaver"},
        {"record.circle.fill", "media-record"},
        {"iphone.radiowaves.left.and.right", "network-wireless"},
    };
    return names;
}

// A round badge with the symbol's first letter, for desktops without an icon theme.
QIcon drawn(std::string_view symbol, const QColor& colour) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = colour.isValid() ? colour : QColor(0x8E, 0x8E, 0x93);
    painter.setBrush(fill);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    if (symbol == "checkmark.circle.fill" || symbol == "minus.circle") {
        // The route rows' on and off marks read as marks, not letters.
        QPen pen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        if (symbol == "minus.circle") painter.drawLine(QPointF(10, 16), QPointF(22, 16));
        else painter.drawPolyline(QPolygonF({QPointF(9.5, 16.5), QPointF(14, 21), QPointF(22.5, 11.5)}));
        return QIcon(pixmap);
    }
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(16);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QString(QChar(symbol.empty() ? '?' : symbol[0]).toUpper()));
    return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(std::string_view symbol, const QColor& colour) {
    const auto found = themeNames().find(symbol);
    if (found != themeNames().end() && QIcon::hasThemeIcon(found->second)) return QIcon::fromTheme(found->second);
    return drawn(symbol, colour);
}

void setSymbol(QWidget* widget, std::string_view symbol) {
    widget->setProperty("symbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
}

QColor paletteColour(HostPage::Colour colour) {
    switch (colour) {
    case HostPage::Colour::ok: return QColor(0x34, 0xC7, 0x59);
    case HostPage::Colour::accent: return QColor(0x00, 0x7A, 0xFF);
    case HostPage::Colour::awake: return QColor(0xAF, 0x52, 0xDE);
    case HostPage::Colour::problem: return QColor(0xFF, 0x95, 0x00);
    case HostPage::Colour::idle: return QColor(0x8E, 0x8E, 0x93);
    }
    return {};
}

}  // namespace dunmere
