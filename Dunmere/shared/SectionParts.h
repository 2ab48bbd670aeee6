#pragma once

#include <QString>

class QCheckBox;
class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

// Pieces the page's sections share: the headline above a card, the rounded card, and a switch labelled by a
// title with a secondary caption under it.
namespace dunmere::SectionParts {

QLabel* headline(const QString& text, QWidget* parent);
// A rounded card; its column has `spacing` between rows and `padding` around them.
QFrame* card(QWidget* parent, int spacing, int padding, QVBoxLayout** column);
// A label that shows its text as it stands: names and lines from elsewhere are never markup.
QLabel* plainLabel(const QString& text, QWidget* parent);
QLabel* caption(const QString& text, QWidget* parent);
// A row: the title and its detail on the left, the switch on the right. The switch is named `name`.
QWidget* switchRow(const QString& title, const QString& detail, const QString& name, QWidget* parent,
                   QCheckBox** toggle);
// Takes a row off the page at once and deletes it later: the click that led here may still be running in it.
void retire(QWidget* widget);

}  // namespace dunmere::SectionParts
