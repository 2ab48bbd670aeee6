#include "Dunmere/shared/SectionParts.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace dunmere::SectionParts {

QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    return label;
}

QFrame* card(QWidget* parent, int spacing, int padding, QVBoxLayout** column) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("card");
    frame->setStyleSheet("QFrame#card { background: rgba(128, 128, 128, 0.09); border-radius: 10px; }");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    if (column) *column = layout;
    return frame;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

QWidget* switchRow(const QString& title, const QString& detail, const QString& name, QWidget* parent,
                   QCheckBox** toggle) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleLabel = plainLabel(title, row);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(caption(detail, row));
    line->addLayout(texts, 1);
    auto* box = new QCheckBox(row);
    box->setObjectName(name);
    box->setAccessibleName(title);
    box->setAccessibleDescription(detail);
    line->addWidget(box, 0, Qt::AlignTop);
    if (toggle) *toggle = box;
    return row;
}
void retire(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace dunmere::SectionParts
