#include "Dunmere/ui/OnboardingCard.h"

#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Dunmere/ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The 24-point step badge: green with a check mark when done, else a faint disc with the step's number.
QPixmap badge(bool done, int number) {
    const qreal scale = 2;
    QPixmap pixmap(QSize(24, 24) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(done ? paletteColour(HostPage::Colour::ok) : QColor(0x8E, 0x8E, 0x93, 51));
    painter.drawEllipse(QRectF(0, 0, 24, 24));
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(done ? 14 : 12);
    painter.setFont(font);
    painter.setPen(done ? QColor(Qt::white) : QColor(0x3C, 0x3C, 0x43));
    painter.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter, done ? QString(QChar(0x2713)) : QString::number(number));
    return pixmap;
}

QLabel* doneLabel(QWidget* parent) {
    auto* label = Card::plainLabel("Done", parent);
    label->setObjectName("done");
    QPalette green = label->palette();
    green.setColor(QPalette::WindowText, paletteColour(HostPage::Colour::ok));
    label->setPalette(green);
    return label;
}

}  // namespace

OnboardingCard::OnboardingCard(HostApi& host, PermissionLoop& permissions, QWidget* parent)
    : Card(quaternaryFill(0.5), 12, parent), host_(host), permissions_(permissions) {
    setObjectName(ObjectNames::onboardingCard);
    // Never squeezed below what it needs: the page scrolls instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    auto* heading = plainLabel("Set up in 3 steps", this);
    heading->setObjectName(ObjectNames::onboardingHeading);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    column->addWidget(heading);

    using OnboardingRules::Permission;
    screen_ = makeStep(1, text(OnboardingRules::stepTitle(Permission::screen)), ObjectNames::screenStep);
    control_ = makeStep(2, text(OnboardingRules::stepTitle(Permission::accessibility)), ObjectNames::controlStep);
    pair_ = makeStep(3, "Pair your iPhone", ObjectNames::pairStep);
    showCode_ = new QPushButton("Show code", pair_.badge->parentWidget());
    showCode_->setObjectName(ObjectNames::showCode);
    showCode_->setDefault(true);
    static_cast<QHBoxLayout*>(pair_.badge->parentWidget()->layout())->addWidget(showCode_);
    connect(showCode_, &QPushButton::clicked, this, [this] { host_.showPairingCode(); });

    hint_ = secondaryLabel({}, this);
    hint_->setObjectName(ObjectNames::onboardingHint);
    hint_->setWordWrap(true);
    column->addWidget(hint_);

    connect(&permissions_, &PermissionLoop::changed, this, &OnboardingCard::refresh);
    for (auto signal : {&HostApi::trustedChanged, &HostApi::inviteChanged, &HostApi::approvalChanged}) {
        connect(&host_, signal, this, &OnboardingCard::refresh);
    }
    refresh();
}

OnboardingCard::Step OnboardingCard::makeStep(int number, const QString& title, const QString& name) {
    auto* row = new QWidget(this);
    row->setObjectName(name);
    row->setProperty("number", number);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    Step step;
    step.badge = new QLabel(row);
    step.badge->setObjectName("badge");
    step.badge->setFixedSize(24, 24);
    line->addWidget(step.badge);
    auto* titleLabel = plainLabel(title, row);
    titleLabel->setObjectName("title");
    titleLabel->setWordWrap(true);
    line->addWidget(titleLabel, 1);
    step.done = doneLabel(row);
    line->addWidget(step.done);
    step.reason = secondaryLabel({}, row);
    step.reason->setObjectName("reason");
    line->addWidget(step.reason);
    static_cast<QVBoxLayout*>(layout())->addWidget(row);
    return step;
}

void OnboardingCard::refresh() {
    using OnboardingRules::Permission;
    const bool paired = !host_.trusted().empty();
    const auto showStep = [&](Step& step, int number, bool done, std::optional<Permission> permission) {
        step.badge->setPixmap(badge(done, number));
        step.badge->setProperty("done", done);
        step.done->setVisible(done);
        if (permission) {
            step.reason->setText(text(OnboardingRules::missingReason(*permission, permissions_.wayland())));
            step.reason->setVisible(!done);
        } else {
            step.reason->hide();
        }
    };
    showStep(screen_, 1, permissions_.screenOK(), Permission::screen);
    showStep(control_, 2, permissions_.axOK(), Permission::accessibility);
    showStep(pair_, 3, paired, std::nullopt);
    showCode_->setVisible(OnboardingRules::pairTrailing(paired, host_.invite().has_value(),
                                                        host_.approval().has_value()) ==
                          OnboardingRules::PairTrailing::showCode);
    const auto hint = OnboardingRules::hint(permissions_.screenOK(), permissions_.axOK(), paired, permissions_.wayland());
    hint_->setText(hint ? text(*hint) : QString());
    hint_->setVisible(hint.has_value());
}

QMessageBox* OnboardingCard::explain(QWidget* parent, OnboardingRules::Permission permission, bool wayland) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(ObjectNames::permissionInfo);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(text(OnboardingRules::stepTitle(permission)));
    box->setTextFormat(Qt::PlainText);
    box->setText(text(OnboardingRules::missingReason(permission, wayland)));
    box->setInformativeText(text(OnboardingRules::missingHint(permission, wayland)));
    box->addButton(QMessageBox::Ok);
    box->open();
    return box;
}

}  // namespace dunmere
