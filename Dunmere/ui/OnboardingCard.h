#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/Card.h"
#include "Dunmere/ui/OnboardingRules.h"

class QLabel;
class QMessageBox;
class QPushButton;

namespace dunmere {

class PermissionLoop;

// "Set up in 3 steps": seeing the screen, controlling it, and pairing a phone, each with its badge, then one
// hint line. A view over the host and the permission loop, redrawn in place on their signals. The page shows
// it while the window is not ready.
class OnboardingCard : public Card {
    Q_OBJECT
public:
    OnboardingCard(HostApi& host, PermissionLoop& permissions, QWidget* parent = nullptr);

    // Says why a permission the user asked for is still missing, in an information box over `parent`.
    static QMessageBox* explain(QWidget* parent, OnboardingRules::Permission permission, bool wayland);

private:
    struct Step {
        QLabel* badge = nullptr;
        QLabel* done = nullptr;
        QLabel* reason = nullptr;
    };

    Step makeStep(int number, const QString& title, const QString& name);
    void refresh();

    HostApi& host_;
    PermissionLoop& permissions_;
    Step screen_;
    Step control_;
    Step pair_;
    QPushButton* showCode_ = nullptr;
    QLabel* hint_ = nullptr;
};

}  // namespace dunmere
