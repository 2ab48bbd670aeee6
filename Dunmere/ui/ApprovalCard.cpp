#include "Dunmere/ui/ApprovalCard.h"

#include "Dunmere/ui/CardText.h"
#include "Dunmere/ui/DefaultAction.h"
#include "Dunmere/shared/ObjectNames.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

ApprovalCard::ApprovalCard(HostApi& host, QWidget* parent)
    : Card(tint(QColor(0xFF, 0x95, 0x00), 0.15), 10, parent), host_(host) {
    setObjectName(ObjectNames::approvalCard);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    headline_ = plainLabel({}, this);
    headline_->setObjectName(ObjectNames::approvalHeadline);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    headline_->setWordWrap(true);
    column->addWidget(headline_);

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    deviceID_ = secondaryLabel({}, this);
    deviceID_->setObjectName(ObjectNames::approvalDeviceID);
    deviceID_->setFont(fixed);
    deviceID_->setWordWrap(true);
    column->addWidget(deviceID_);

    column->addWidget(plainLabel("Only allow if your iPhone shows this same code:", this));

    code_ = plainLabel({}, this);
    code_->setObjectName(ObjectNames::approvalCode);
    QFont big = fixed;
    big.setPointSize(34);
    big.setBold(true);
    code_->setFont(big);
    code_->setAlignment(Qt::AlignCenter);
    column->addWidget(code_);

    auto* buttons = new QHBoxLayout;
    deny_ = new QPushButton("Deny", this);
    deny_->setObjectName(ObjectNames::approvalDeny);
    deny_->setStyleSheet("color: #FF3B30;");
    allow_ = new QPushButton("Codes match \u2014 Allow", this);
    allow_->setObjectName(ObjectNames::approvalAllow);
    allow_->setDefault(true);
    buttons->addWidget(deny_);
    buttons->addStretch(1);
    buttons->addWidget(allow_);
    column->addLayout(buttons);

    connect(deny_, &QPushButton::clicked, this, [this] { answer(false); });
    connect(allow_, &QPushButton::clicked, this, [this] { answer(true); });
    new DefaultAction(this, [this] { answer(true); });
    connect(&host_, &HostApi::approvalChanged, this, &ApprovalCard::showRequest);
    showRequest();
}

void ApprovalCard::showRequest() {
    const auto& request = host_.approval();
    answered_ = !request.has_value();
    deny_->setEnabled(!answered_);
    allow_->setEnabled(!answered_);
    if (!request) {
        headline_->clear();
        deviceID_->clear();
        code_->clear();
        return;
    }
    headline_->setText(QString::fromStdString(HostPage::approvalHeadline(request->deviceName)));
    deviceID_->setText("Device ID " + QString::fromStdString(HostPage::shownName(request->deviceID)));
    code_->setText(QString::fromStdString(request->code));
}

void ApprovalCard::answer(bool allow) {
    if (answered_ || !host_.approval()) return;
    answered_ = true;
    deny_->setEnabled(false);
    allow_->setEnabled(false);
    if (allow) {
        host_.approvePairing();
    } else {
        host_.denyPairing();
    }
}

}  // namespace dunmere
