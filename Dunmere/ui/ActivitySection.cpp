#include "Dunmere/ui/ActivitySection.h"

#include "Dunmere/ui/Card.h"
#include "Dunmere/ui/CardText.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

namespace {

// One line of text, cut in the middle when it does not fit, the whole line in its tooltip.
class ElidedLine : public QWidget {
public:
    ElidedLine(QString line, QWidget* parent) : QWidget(parent), line_(std::move(line)) {
        setObjectName(ObjectNames::activityText);
        setToolTip(line_);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumHeight(fontMetrics().height());
    }
    const QString& line() const { return line_; }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(line_), fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         fontMetrics().elidedText(line_, Qt::ElideMiddle, width()));
    }

private:
    QString line_;
};

}  // namespace

ActivitySection::ActivitySection(HostApi& host, std::function<void()> openAdvanced, QWidget* parent)
    : QWidget(parent), host_(host), openAdvanced_(std::move(openAdvanced)) {
    setObjectName(ObjectNames::activitySection);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* headline = Card::plainLabel("Activity", this);
    QFont bold = headline->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    headline->setFont(bold);
    column->addWidget(headline);

    card_ = new Card(Card::quaternaryFill(0.5), 10, this);
    rows_ = new QVBoxLayout(card_);
    rows_->setContentsMargins(14, 14, 14, 14);
    rows_->setSpacing(10);
    column->addWidget(card_);

    connect(&host_, &HostApi::logChanged, this, &ActivitySection::showLines);
    showLines();
}

// Each new line is shown at once, not by the queued show a layout gives a child added to a visible parent: until
// that runs the page is laid out without the new lines, and a jump made in the same turn (the window opening on
// Activity) scrolls by the old places and squeezes the sections above into the old height.
void ActivitySection::showLines() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::vector<std::string> lines = HostPage::activityLines(host_.log());
    if (lines.empty()) {
        auto* nothing = Card::secondaryLabel("Nothing yet.", card_);
        nothing->setObjectName(ObjectNames::activityEmpty);
        rows_->addWidget(nothing);
        nothing->show();
        return;
    }
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    for (const std::string& line : lines) {
        const HostPage::ActivityKind kind = HostPage::activityKind(line);
        // A plain button whose whole row answers a click.
        auto* row = new QPushButton(card_);
        row->setObjectName(ObjectNames::activityRow);
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
        row->setProperty("kind", static_cast<int>(kind));
        setSymbol(row, HostPage::activitySymbol(kind));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* icon = new QLabel(row);
        icon->setPixmap(
            symbolIcon(HostPage::activitySymbol(kind), paletteColour(HostPage::activityColour(kind))).pixmap(16, 16));
        layout->addWidget(icon);
        auto* text = new ElidedLine(QString::fromStdString(line), row);
        text->setFont(caption);
        layout->addWidget(text, 1);
        auto* chevron = new QLabel(row);
        chevron->setPixmap(symbolIcon("chevron.right", QColor(0x8E, 0x8E, 0x93, 0x99)).pixmap(10, 10));
        layout->addWidget(chevron);
        for (QWidget* part : {static_cast<QWidget*>(icon), static_cast<QWidget*>(text), static_cast<QWidget*>(chevron)})
            part->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->setMinimumHeight(20);
        row->setAccessibleName(QString::fromStdString(line));
        connect(row, &QPushButton::clicked, this, [this] { openAdvanced_(); });
        rows_->addWidget(row);
        row->show();
    }
}

}  // namespace dunmere
