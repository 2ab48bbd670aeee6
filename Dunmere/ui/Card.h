#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

namespace dunmere {

// A block of the home page: its children on a rounded rectangle of one fill.
class Card : public QWidget {
    Q_OBJECT
public:
    Card(QColor fill, qreal radius, QWidget* parent = nullptr);
    void setFill(QColor fill);

    // The system's quaternary fill at an opacity, and a system colour at one.
    static QColor quaternaryFill(qreal opacity);
    static QColor tint(QColor colour, qreal opacity);
    // A label that shows its text as it stands: names and lines from elsewhere are never markup.
    static QLabel* plainLabel(const QString& text, QWidget* parent);
    static QLabel* secondaryLabel(const QString& text, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    qreal radius_;
};

}  // namespace dunmere
