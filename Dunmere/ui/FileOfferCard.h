#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/Card.h"

class QLabel;
class QPushButton;

namespace dunmere {

// A file the connected phone wants to send: "Decline" or "Save" (Return) answers the offer once.
class FileOfferCard : public Card {
    Q_OBJECT
public:
    explicit FileOfferCard(HostApi& host, QWidget* parent = nullptr);

    // Answers the offer on show, if it has not been answered yet.
    void answer(bool save);

private:
    void showOffer();

    HostApi& host_;
    bool answered_ = false;
    QLabel* headline_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* decline_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace dunmere
