#include "Dunmere/ui/Card.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace dunmere {

Card::Card(QColor fill, qreal radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}

void Card::setFill(QColor fill) {
    fill_ = fill;
    update();
}

QColor Card::quaternaryFill(qreal opacity) { return QColor(0x74, 0x74, 0x80, qRound(0.16 * opacity * 255)); }

QColor Card::tint(QColor colour, qreal opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QLabel* Card::plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* Card::secondaryLabel(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

}  // namespace dunmere
