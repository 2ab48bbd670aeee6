#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/Card.h"

#include <memory>

class QLabel;
class QPushButton;

namespace kelderin {
class Clock;
class Queue;
class QueueTimer;
}  // namespace kelderin

namespace dunmere {

// The open pairing invite: the QR image of its link, a countdown redrawn every second, "Copy pairing link" and
// "Cancel". The host withdraws the invite only at or after its expiry, so the card asks it to from a timer at
// that moment and again on every later tick; a countdown showing 0:00 during the last second withdraws nothing.
class InviteCard : public Card {
    Q_OBJECT
public:
    static constexpr int qrSide = 200;

    InviteCard(HostApi& host, kelderin::Queue& queue, const kelderin::Clock& clock, QWidget* parent = nullptr);
    ~InviteCard() override;

    // The link shown, empty without an invite.
    const QString& link() const { return link_; }
    // Clears the clipboard, then puts the link on it as plain text that clipboard managers are asked not to keep.
    void copyLink();

private:
    void showInvite();
    void tick();
    void stopTimers();
    double remaining() const;

    HostApi& host_;
    kelderin::Queue& queue_;
    const kelderin::Clock& clock_;
    QString link_;
    QLabel* headline_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* countdown_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::shared_ptr<kelderin::QueueTimer> tick_;
    std::shared_ptr<kelderin::QueueTimer> expiry_;
};

}  // namespace dunmere
