#include "Dunmere/ui/IPhonesSection.h"

#include "Dunmere/ui/ElidedLabel.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/shared/SectionParts.h"
#include "Dunmere/ui/SectionRules.h"
#include "Dunmere/ui/Symbols.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace dunmere {

using namespace SectionParts;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// The popover tells its section when it closes, however it was dismissed.
class Popover : public QFrame {
public:
    Popover(QWidget* parent, std::function<void()> onHide) : QFrame(parent, Qt::Popup), onHide_(std::move(onHide)) {}

protected:
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        if (onHide_) onHide_();
    }

private:
    std::function<void()> onHide_;
};

}  // namespace

IPhonesSection::IPhonesSection(HostView& view, QWidget* parent) : QWidget(parent), view_(view), host_(view.host()) {
    setObjectName(ObjectNames::iphonesSection);
    // Never squeezed below what it needs: the page scrolls instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(headline("Your iPhones", this));
    QVBoxLayout* inside = nullptr;
    column->addWidget(card(this, 10, 14, &inside));
    rows_ = new QVBoxLayout;
    rows_->setSpacing(10);
    inside->addLayout(rows_);

    buttons_ = new QWidget(this);
    auto* line = new QHBoxLayout(buttons_);
    line->setContentsMargins(0, 0, 0, 0);
    auto* pair = new QPushButton("Pair another iPhone\u2026", buttons_);
    pair->setObjectName(ObjectNames::pairAnotherIPhone);
    connect(pair, &QPushButton::clicked, this, [this] { host_.showPairingCode(); });
    auto* help = new QPushButton("Let someone help\u2026", buttons_);
    help->setObjectName(ObjectNames::letSomeoneHelp);
    connect(help, &QPushButton::clicked, this, [this] { letSomeoneHelp(host_); });
    line->addWidget(pair);
    line->addWidget(help);
    line->addStretch(1);
    inside->addWidget(buttons_);

    for (auto signal : {&HostApi::trustedChanged, &HostApi::peerIDChanged, &HostApi::inviteChanged,
                        &HostApi::approvalChanged}) {
        connect(&host_, signal, this, [this] { rebuild(); });
    }
    connect(&host_, &HostApi::trustedChanged, this, [this] { syncPopover(); });
    rebuild();
}

void IPhonesSection::letSomeoneHelp(HostApi& host) {
    host.showPairingCode();
    host.setGuestPairing(true);
    host.log("Help code shown: the helper is removed when they disconnect");
}

void IPhonesSection::rebuild() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) retire(widget);
        delete item;
    }
    for (const kelderin::TrustedDevice& device : host_.trusted()) {
        auto* row = new QWidget(this);
        row->setObjectName(QString(ObjectNames::deviceRowPrefix) + text(device.id()));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        auto* icon = new QLabel(row);
        icon->setPixmap(symbolIcon("iphone", paletteColour(HostPage::Colour::accent)).pixmap(26, 26));
        setSymbol(icon, "iphone");
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = new ElidedLabel(text(device.name()), row);
        name->setObjectName("name");
        texts->addWidget(name);
        const SectionRules::Caption status = SectionRules::deviceStatus(device, host_.peerID());
        auto* statusLabel = caption(text(status.text), row);
        statusLabel->setObjectName("status");
        if (status.colour) {
            QPalette palette = statusLabel->palette();
            palette.setColor(QPalette::WindowText, paletteColour(*status.colour));
            statusLabel->setPalette(palette);
            statusLabel->setForegroundRole(QPalette::WindowText);
        }
        texts->addWidget(statusLabel);
        line->addLayout(texts, 1);
        auto* access = new QPushButton("Access\u2026", row);
        access->setObjectName("access");
        access->setFlat(true);
        connect(access, &QPushButton::clicked, this, [this, device] { openAccess(device); });
        auto* remove = new QPushButton("Remove", row);
        remove->setObjectName("remove");
        remove->setFlat(true);
        QPalette red = remove->palette();
        red.setColor(QPalette::ButtonText, QColor(0xFF, 0x3B, 0x30));
        remove->setPalette(red);
        connect(remove, &QPushButton::clicked, this, [this, device] { view_.confirmRemoval(device); });
        line->addWidget(access);
        line->addWidget(remove);
        rows_->addWidget(row);
    }
    buttons_->setVisible(
        SectionRules::showsPairingButtons(host_.invite().has_value(), host_.approval().has_value()));
}

void IPhonesSection::openAccess(const kelderin::TrustedDevice& device) {
    if (popover_) popover_->close();
    accessFor_ = device.id();
    accessDevice_ = device;
    auto* popover = new Popover(this, [this, self = QPointer<IPhonesSection>(this)] {
        if (!self) return;
        accessFor_.reset();
        accessDevice_.reset();
    });
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(ObjectNames::accessPopover);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(340);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* title = headline({}, popover);
    title->setObjectName("headline");
    // A 40-character name makes a headline wider than the popover.
    title->setWordWrap(true);
    column->addWidget(title);
    for (const SectionRules::AccessRow& row : SectionRules::accessRows()) {
        QCheckBox* toggle = nullptr;
        column->addWidget(switchRow(QString::fromUtf8(row.title.data(), static_cast<int>(row.title.size())),
                                    QString::fromUtf8(row.detail.data(), static_cast<int>(row.detail.size())),
                                    QString(ObjectNames::accessSwitchPrefix) + QString::number(row.bit.rawValue()),
                                    popover, &toggle));
        const kelderin::Permissions bit = row.bit;
        connect(toggle, &QCheckBox::toggled, popover, [this, bit](bool on) {
            if (!accessDevice_) return;
            const kelderin::TrustedDevice shown = SectionRules::current(host_.trusted(), *accessDevice_);
            host_.setPermission(bit, on, shown);
            // The switch shows what was stored, also when the host kept the old value.
            syncPopover();
        });
    }
    popover_ = popover;
    syncPopover();
    const QWidget* anchor = findChild<QWidget*>(QString(ObjectNames::deviceRowPrefix) + text(device.id()));
    const QPoint at = anchor ? anchor->mapToGlobal(QPoint(anchor->width() - 340, anchor->height()))
                             : mapToGlobal(QPoint(0, 0));
    popover->move(at);
    popover->show();
    fitPopover();
}

void IPhonesSection::fitPopover() {
    if (!popover_) return;
    // Tall enough for every wrapped line at the fixed width, and kept on the screen it opened on.
    QLayout* layout = popover_->layout();
    layout->activate();
    const int height = std::max(layout->totalHeightForWidth(popover_->width()), layout->totalMinimumSize().height());
    popover_->resize(popover_->width(), height);
    if (const QScreen* screen = popover_->screen()) {
        const QRect room = screen->availableGeometry();
        QPoint at = popover_->pos();
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - popover_->width())));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height)));
        popover_->move(at);
    }
}

void IPhonesSection::syncPopover() {
    if (!popover_ || !accessDevice_) return;
    const kelderin::TrustedDevice& shown = SectionRules::current(host_.trusted(), *accessDevice_);
    popover_->findChild<QLabel*>("headline")->setText(text(SectionRules::accessHeadline(shown.name())));
    const kelderin::Permissions effective = shown.effectivePermissions();
    for (const SectionRules::AccessRow& row : SectionRules::accessRows()) {
        auto* toggle = popover_->findChild<QCheckBox*>(QString(ObjectNames::accessSwitchPrefix) +
                                                       QString::number(row.bit.rawValue()));
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(effective.contains(row.bit));
    }
    fitPopover();
}

}  // namespace dunmere
