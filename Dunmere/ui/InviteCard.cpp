#include "Dunmere/ui/InviteCard.h"

#include "Dunmere/ui/CardText.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Kelderin/base/Queue.h"
#include "Platform/QR/QRImage.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace dunmere {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

InviteCard::InviteCard(HostApi& host, kelderin::Queue& queue, const kelderin::Clock& clock, QWidget* parent)
    : Card(quaternaryFill(1.0), 10, parent), host_(host), queue_(queue), clock_(clock) {
    setObjectName(ObjectNames::inviteCard);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignHCenter);

    headline_ = plainLabel({}, this);
    headline_->setObjectName(ObjectNames::inviteHeadline);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    headline_->setAlignment(Qt::AlignCenter);
    headline_->setWordWrap(true);
    column->addWidget(headline_);

    qr_ = new QLabel(this);
    qr_->setObjectName(ObjectNames::inviteQR);
    qr_->setFixedSize(qrSide, qrSide);
    column->addWidget(qr_, 0, Qt::AlignHCenter);

    countdown_ = secondaryLabel({}, this);
    countdown_->setObjectName(ObjectNames::inviteCountdown);
    QFont footnote = countdown_->font();
    footnote.setPointSizeF(footnote.pointSizeF() * 0.9);
    countdown_->setFont(footnote);
    countdown_->setAlignment(Qt::AlignCenter);
    column->addWidget(countdown_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    copy_ = new QPushButton("Copy pairing link", this);
    copy_->setObjectName(ObjectNames::copyPairingLink);
    copy_->setToolTip("To pair another Mac: paste this into Control another Mac on that Mac");
    connect(copy_, &QPushButton::clicked, this, &InviteCard::copyLink);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName(ObjectNames::cancelPairingCode);
    connect(cancel_, &QPushButton::clicked, this, [this] { host_.cancelPairingCode(); });
    buttons->addWidget(copy_);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    connect(&host_, &HostApi::inviteChanged, this, &InviteCard::showInvite);
    connect(&host_, &HostApi::guestPairingChanged, this,
            [this] { headline_->setText(text(HostPage::inviteHeadline(host_.guestPairing()))); });
    showInvite();
}

InviteCard::~InviteCard() { stopTimers(); }

void InviteCard::stopTimers() {
    if (tick_) tick_->cancel();
    if (expiry_) expiry_->cancel();
    tick_.reset();
    expiry_.reset();
}

double InviteCard::remaining() const {
    const auto& invite = host_.invite();
    return invite ? invite->expires.sinceReference - clock_.referenceNow() : 0.0;
}

void InviteCard::showInvite() {
    stopTimers();
    const auto& invite = host_.invite();
    headline_->setText(text(HostPage::inviteHeadline(host_.guestPairing())));
    if (!invite) {
        link_.clear();
        qr_->clear();
        countdown_->clear();
        return;
    }
    link_ = text(invite->url());
    // Drawn at 200 × 200 without smoothing, so the modules keep sharp edges.
    const std::optional<QImage> image = platform::makeQRImage(invite->url());
    if (image) {
        const qreal ratio = qr_->devicePixelRatioF();
        const int side = qRound(qrSide * ratio);
        QPixmap pixmap = QPixmap::fromImage(image->scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        pixmap.setDevicePixelRatio(ratio);
        qr_->setPixmap(pixmap);
    } else {
        qr_->clear();
    }
    qr_->setVisible(image.has_value());

    countdown_->setText(text(HostPage::inviteCountdown(remaining())));
    tick_ = queue_.postAfter(1.0, [this] { tick(); });
    expiry_ = queue_.postAfter(std::max(0.0, remaining()), [this] { host_.expirePairingCode(); });
}

void InviteCard::tick() {
    if (!host_.invite()) return;
    tick_ = queue_.postAfter(1.0, [this] { tick(); });
    const double left = remaining();
    countdown_->setText(text(HostPage::inviteCountdown(left)));
    // Withdrawing the invite brings inviteChanged, which stops the timers.
    if (left <= 0) host_.expirePairingCode();
}

void InviteCard::copyLink() {
    if (link_.isEmpty()) return;
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setText(link_);
    // The link pairs a device once: a secret that a clipboard history should not keep.
    data->setData("x-kde-passwordManagerHint", "secret");
    clipboard->setMimeData(data);
}

}  // namespace dunmere
