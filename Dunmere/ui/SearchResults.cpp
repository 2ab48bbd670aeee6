#include "Dunmere/ui/SearchResults.h"

#include "Dunmere/ui/Addresses.h"
#include "Dunmere/ui/ElidedLabel.h"
#include "Dunmere/ui/HostFilesPanel.h"
#include "Dunmere/ui/HostPage.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/IPhonesSection.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Dunmere/shared/SectionParts.h"
#include "Dunmere/ui/SectionRules.h"
#include "Dunmere/ui/Symbols.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace dunmere {

using SettingsSearch::Action;

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// A result: the whole row is the button, its empty parts included.
class ResultRow : public QAbstractButton {
public:
    ResultRow(const SettingsSearch::Item& item, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(ObjectNames::searchRow);
        setProperty("title", qtext(item.title));
        setAccessibleName(qtext(item.title));
        setAccessibleDescription(qtext(item.detail));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(10);
        auto* icon = new QLabel(this);
        icon->setFixedWidth(22);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(symbolIcon(item.icon, paletteColour(HostPage::Colour::accent)).pixmap(18, 18));
        setSymbol(icon, item.icon);
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        title_ = new ElidedLabel(qtext(item.title), this);
        title_->setObjectName("title");
        texts->addWidget(title_);
        if (!item.detail.empty()) {
            auto* detail = SectionParts::caption(qtext(item.detail), this);
            detail->setObjectName("detail");
            texts->addWidget(detail);
        }
        line->addLayout(texts, 1);
        for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // The labels let the mouse through to the row, so the row carries a cut title's tooltip.
    void resizeEvent(QResizeEvent* event) override {
        QAbstractButton::resizeEvent(event);
        setToolTip(title_->isElided() ? title_->text() : QString());
    }
    void paintEvent(QPaintEvent*) override {
        if (!underMouse() && !isDown() && !hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x74, 0x74, 0x80, isDown() ? 56 : 30));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    ElidedLabel* title_ = nullptr;
};

}  // namespace

SearchResults::SearchResults(HostView& view, std::unique_ptr<platform::Workspace> workspace, QWidget* parent)
    : QWidget(parent), view_(view), workspace_(std::move(workspace)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    HostApi& host = view_.host();
    for (auto signal : {&HostApi::remoteEnabledChanged, &HostApi::relayEnabledChanged, &HostApi::keepAwakeChanged,
                        &HostApi::authorizedChanged, &HostApi::peerNameChanged, &HostApi::trustedChanged}) {
        connect(&host, signal, this, &SearchResults::rebuild);
    }
    connect(&view_, &HostView::queryChanged, this, &SearchResults::rebuild);
    connect(&view_, &HostView::permissionsChanged, this, &SearchResults::rebuild);
    rebuild();
}

SearchResults::~SearchResults() = default;

SettingsSearch::State SearchResults::state() const {
    HostApi& host = view_.host();
    SettingsSearch::State state;
    state.screenOK = view_.screenOK();
    state.axOK = view_.axOK();
    state.remoteEnabled = host.remoteEnabled();
    state.relayEnabled = host.relayEnabled();
    state.keepAwake = host.keepAwake();
    state.authorized = host.authorized();
    state.peerName = host.peerName();
    for (const kelderin::TrustedDevice& device : host.trusted()) state.deviceNames.push_back(device.name());
    state.hasHelp = !Addresses::help.empty();
    state.hasPrivacy = !Addresses::privacy.empty();
    state.hasFeedback = !SectionRules::feedbackLink(Addresses::feedback).empty();
    return state;
}

void SearchResults::rebuild() {
    // A click on a row may be what led here: rows leave the page at once and are deleted later.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) SectionParts::retire(widget);
        delete item;
    }
    const std::string query = view_.query().toStdString();
    if (!HostPage::showsResults(HostPage::Facts{.query = query})) return;
    const SettingsSearch::State now = state();
    const std::vector<SettingsSearch::Item> items = SettingsSearch::searchResults(now, query);
    if (items.empty()) {
        auto* line = SectionParts::caption(qtext(SettingsSearch::noMatchLine(query)), this);
        line->setObjectName(ObjectNames::searchNoMatch);
        line->setContentsMargins(0, 8, 0, 8);
        rows_->addWidget(line);
        line->show();
        return;
    }
    for (const SettingsSearch::Item& item : items) {
        auto* row = new ResultRow(item, this);
        // Shown, so a search for it still finds it, but drawn disabled: it has nothing to open.
        row->setEnabled(SettingsSearch::canAct(now, item.action));
        if (!row->isEnabled()) row->unsetCursor();
        connect(row, &QAbstractButton::clicked, this, [this, item] { run(item); });
        rows_->addWidget(row);
        // Now, not when the layout gets round to it: the page is already on screen.
        row->show();
    }
}

void SearchResults::run(const SettingsSearch::Item& item) {
    HostApi& host = view_.host();
    // The device is taken before the query is cleared: clearing rebuilds from the state.
    std::optional<kelderin::TrustedDevice> device;
    if (item.action == Action::removeDevice && item.device < host.trusted().size()) {
        device = host.trusted()[item.device];
    }
    if (SettingsSearch::clearsQuery(item.action)) view_.setQuery({});
    const auto open = [this](std::string address) {
        if (!address.empty()) workspace_->openLink(address);
    };
    switch (item.action) {
    case Action::pair: host.showPairingCode(); break;
    case Action::letSomeoneHelp: IPhonesSection::letSomeoneHelp(host); break;
    case Action::toggleRemote: host.setRemoteEnabled(!host.remoteEnabled()); break;
    case Action::toggleRelay: host.setRelayEnabled(!host.relayEnabled()); break;
    case Action::toggleKeepAwake: host.setKeepAwake(!host.keepAwake()); break;
    case Action::askScreen: view_.permissionLoop().ask(OnboardingRules::Permission::screen); break;
    case Action::askAccessibility: view_.permissionLoop().ask(OnboardingRules::Permission::accessibility); break;
    case Action::openViewer: Q_EMIT view_.openViewerRequested(); break;
    case Action::showAdvanced: view_.showAdvanced(); break;
    case Action::openHelp: open(std::string(Addresses::help)); break;
    case Action::openPrivacy: open(std::string(Addresses::privacy)); break;
    case Action::sendFeedback: open(SectionRules::feedbackLink(Addresses::feedback)); break;
    case Action::sendFile:
        if (auto* panel = view_.findChild<HostFilesPanel*>()) panel->sendFiles();
        break;
    case Action::endSession: host.closePeer("ended on Mac"); break;
    case Action::removeDevice:
        if (device) view_.confirmRemoval(*device);
        break;
    }
}

}  // namespace dunmere
