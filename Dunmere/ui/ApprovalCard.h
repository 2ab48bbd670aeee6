#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/Card.h"

class QLabel;
class QPushButton;

namespace dunmere {

// A phone that passed the pairing-code check: the user compares the verification code, then "Deny" or
// "Codes match — Allow" (Return).
class ApprovalCard : public Card {
    Q_OBJECT
public:
    explicit ApprovalCard(HostApi& host, QWidget* parent = nullptr);

    void answer(bool allow);

private:
    void showRequest();

    HostApi& host_;
    bool answered_ = false;
    QLabel* headline_ = nullptr;
    QLabel* deviceID_ = nullptr;
    QLabel* code_ = nullptr;
    QPushButton* deny_ = nullptr;
    QPushButton* allow_ = nullptr;
};

}  // namespace dunmere
