#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace dunmere {

// Return (and Enter) run a card's default action anywhere in its window, as a default button would, except
// while a text field has focus: a window-wide shortcut fires inside text fields too, and Return typed into
// the search field must not allow a device or save a file. Two cards with a default action on the page at once
// make the key ambiguous, and then it does nothing.
class DefaultAction : public QObject {
    Q_OBJECT
public:
    DefaultAction(QWidget* card, std::function<void()> action);

    static bool textFieldHasFocus();

private:
    std::function<void()> action_;
};

}  // namespace dunmere
