#include "Dunmere/ui/RoutePopover.h"

#include "Dunmere/ui/Card.h"
#include "Dunmere/ui/CardText.h"
#include "Dunmere/shared/ObjectNames.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dunmere {

namespace {

// A click on a switch's title flips the switch, as a click on a check box's own text would.
class TitleClicks : public QObject {
public:
    explicit TitleClicks(QCheckBox* box) : QObject(box), box_(box) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && box_->isEnabled()) {
            box_->click();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QCheckBox* box_;
};

// A switch beside its title, which wraps within the popover's width.
QCheckBox* addSwitch(QVBoxLayout* column, const QString& title, const char* name, QWidget* parent, QLabel** titleOut) {
    auto* row = new QHBoxLayout;
    auto* box = new QCheckBox(parent);
    box->setObjectName(name);
    box->setAccessibleName(title);
    auto* label = Card::plainLabel(title, parent);
    label->setWordWrap(true);
    label->setBuddy(box);
    label->installEventFilter(new TitleClicks(box));
    row->addWidget(box, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    column->addLayout(row);
    *titleOut = label;
    return box;
}

}  // namespace

RoutePopover::RoutePopover(HostApi& host, HostApi::Route route, std::function<void()> openAdvanced, QWidget* parent)
    : QFrame(parent, Qt::Popup), host_(host) {
    setObjectName(ObjectNames::routePopover);
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(popoverWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    headline_ = Card::plainLabel({}, this);
    headline_->setObjectName(ObjectNames::routeHeadline);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    column->addWidget(headline_);
    auto* explanation = Card::secondaryLabel(QString::fromUtf8(HostPage::routeExplanation(route)), this);
    explanation->setObjectName(ObjectNames::routeExplanation);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    remote_ = addSwitch(column, "Allow connecting when I'm away from home", ObjectNames::routeRemoteSwitch, this,
                        &remoteTitle_);
    relay_ = addSwitch(column, "Use Pontreve when needed", ObjectNames::routeRelaySwitch, this, &relayTitle_);
    connect(remote_, &QCheckBox::toggled, this, [this](bool on) { host_.setRemoteEnabled(on); });
    connect(relay_, &QCheckBox::toggled, this, [this](bool on) { host_.setRelayEnabled(on); });

    auto* advanced = new QPushButton("Advanced\u2026", this);
    advanced->setObjectName(ObjectNames::routeAdvanced);
    advanced->setFlat(true);
    advanced->setStyleSheet("color: #007AFF; text-align: left;");
    connect(advanced, &QPushButton::clicked, this, [this, openAdvanced = std::move(openAdvanced)] {
        close();
        openAdvanced();
    });
    column->addWidget(advanced, 0, Qt::AlignLeft);

    connect(&host_, &HostApi::peerNameChanged, this, &RoutePopover::showSettings);
    connect(&host_, &HostApi::remoteEnabledChanged, this, &RoutePopover::showSettings);
    connect(&host_, &HostApi::relayEnabledChanged, this, &RoutePopover::showSettings);
    showSettings();
}

void RoutePopover::showSettings() {
    headline_->setText(QString::fromStdString(HostPage::routeHeadline(host_.peerName())));
    const QSignalBlocker blockRemote(remote_);
    const QSignalBlocker blockRelay(relay_);
    remote_->setChecked(host_.remoteEnabled());
    relay_->setChecked(host_.relayEnabled());
    // Greyed out while remote access is off, still showing the value it keeps.
    relay_->setEnabled(host_.remoteEnabled());
    relayTitle_->setEnabled(host_.remoteEnabled());
}

void RoutePopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    Q_EMIT closed();
}

}  // namespace dunmere
