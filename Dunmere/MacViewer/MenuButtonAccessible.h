#pragma once

#include <QAccessibleWidget>

class QToolButton;

namespace dunmere {

// What assistive technology sees of a tool button whose whole face opens its menu (QToolButton::InstantPopup).
// Qt's own view of such a button lists no children, and the application's list of windows leaves out popups,
// so no walk of the tree ever reaches the menu's items; its "Show menu" action does nothing either. This view
// lists the menu as the button's one child, as Qt does for a button with a separate arrow, and opens the menu
// on "Press" and "Show menu" as a click does.
class MenuButtonAccessible final : public QAccessibleWidget {
public:
    explicit MenuButtonAccessible(QToolButton* button);

    // Gives the button, once its menu is set, this view (and every such button after it: the factory is
    // installed once per process). Qt asks for a widget's view on each change while the widget is being built
    // and keeps the first it made, so a view made before the menu was set is dropped here.
    static void adopt(QToolButton* button);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;

private:
    QToolButton* button() const;
};

}  // namespace dunmere
