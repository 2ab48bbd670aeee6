#include "Dunmere/MacViewer/MenuButtonAccessible.h"

#include <QMenu>
#include <QToolButton>

namespace dunmere {

namespace {

QAccessibleInterface* menuButtonFactory(const QString&, QObject* object) {
    auto* button = qobject_cast<QToolButton*>(object);
    if (!button || !button->menu() || button->popupMode() != QToolButton::InstantPopup) return nullptr;
    return new MenuButtonAccessible(button);
}

// "&&" shows one "&"; a single "&" marks the next letter as the mnemonic and is not shown.
QString shownText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && ++i == text.size()) break;
        shown += text[i];
    }
    return shown;
}

}  // namespace

MenuButtonAccessible::MenuButtonAccessible(QToolButton* button)
    : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

void MenuButtonAccessible::adopt(QToolButton* button) {
    static const bool installed = [] {
        QAccessible::installFactory(menuButtonFactory);
        return true;
    }();
    (void)installed;
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(button);
    if (view && !dynamic_cast<MenuButtonAccessible*>(view))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(view));
}

QToolButton* MenuButtonAccessible::button() const { return static_cast<QToolButton*>(widget()); }

QString MenuButtonAccessible::text(QAccessible::Text t) const {
    const QString text = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && text.isEmpty()) return shownText(button()->text());
    return text;
}

QAccessible::State MenuButtonAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.hasPopup = true;
    return state;
}

int MenuButtonAccessible::childCount() const { return button()->menu() ? 1 : 0; }

QAccessibleInterface* MenuButtonAccessible::child(int index) const {
    QMenu* menu = button()->menu();
    return index == 0 && menu ? QAccessible::queryAccessibleInterface(menu) : nullptr;
}

int MenuButtonAccessible::indexOfChild(const QAccessibleInterface* child) const {
    return child && button()->menu() && child->object() == button()->menu() ? 0 : -1;
}

QStringList MenuButtonAccessible::actionNames() const {
    if (!button()->isEnabled()) return {};
    return {pressAction(), showMenuAction()};
}

void MenuButtonAccessible::doAction(const QString& actionName) {
    if (!button()->isEnabled() || !actionNames().contains(actionName)) return;
    // The menu runs its own event loop until it closes: the caller's answer goes out first.
    QMetaObject::invokeMethod(button(), &QToolButton::showMenu, Qt::QueuedConnection);
}

}  // namespace dunmere
