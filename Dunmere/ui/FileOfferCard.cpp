#include "Dunmere/ui/FileOfferCard.h"

#include "Dunmere/ui/CardText.h"
#include "Dunmere/ui/DefaultAction.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

FileOfferCard::FileOfferCard(HostApi& host, QWidget* parent)
    : Card(tint(QColor(0x00, 0x7A, 0xFF), 0.12), 10, parent), host_(host) {
    setObjectName(ObjectNames::fileOfferCard);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    headline_ = plainLabel({}, this);
    headline_->setObjectName(ObjectNames::fileOfferHeadline);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    headline_->setWordWrap(true);
    column->addWidget(headline_);

    auto* file = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("doc").pixmap(16, 16));
    setSymbol(icon, "doc");
    file->addWidget(icon);
    detail_ = plainLabel({}, this);
    detail_->setObjectName(ObjectNames::fileOfferDetail);
    detail_->setWordWrap(true);
    file->addWidget(detail_, 1);
    column->addLayout(file);

    auto* where = secondaryLabel("It will be saved in Downloads \u203A Ostrel.", this);
    QFont caption = where->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    where->setFont(caption);
    column->addWidget(where);

    auto* buttons = new QHBoxLayout;
    decline_ = new QPushButton("Decline", this);
    decline_->setObjectName(ObjectNames::fileOfferDecline);
    decline_->setStyleSheet("color: #FF3B30;");
    save_ = new QPushButton("Save", this);
    save_->setObjectName(ObjectNames::fileOfferSave);
    save_->setDefault(true);
    buttons->addWidget(decline_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    connect(decline_, &QPushButton::clicked, this, [this] { answer(false); });
    connect(save_, &QPushButton::clicked, this, [this] { answer(true); });
    new DefaultAction(this, [this] { answer(true); });
    connect(&host_, &HostApi::fileOfferChanged, this, &FileOfferCard::showOffer);
    connect(&host_, &HostApi::peerNameChanged, this, &FileOfferCard::showOffer);
    showOffer();
}

void FileOfferCard::showOffer() {
    const auto& offer = host_.fileOffer();
    answered_ = !offer.has_value();
    decline_->setEnabled(!answered_);
    save_->setEnabled(!answered_);
    headline_->setText(QString::fromStdString(HostPage::fileOfferHeadline(host_.peerName())));
    detail_->setText(offer ? QString::fromStdString(HostPage::fileOfferDetail(offer->name, offer->size)) : QString());
}

void FileOfferCard::answer(bool save) {
    const auto& offer = host_.fileOffer();
    if (answered_ || !offer || !offer->reply) return;
    answered_ = true;
    decline_->setEnabled(false);
    save_->setEnabled(false);
    // The reply clears the published offer, which owns the function: call a copy.
    const auto reply = offer->reply;
    reply(save);
}

}  // namespace dunmere
