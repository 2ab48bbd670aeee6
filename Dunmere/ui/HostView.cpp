#include "Dunmere/ui/HostView.h"

#include "Dunmere/ui/ActivitySection.h"
#include "Dunmere/ui/AdvancedSheet.h"
#include "Dunmere/ui/Addresses.h"
#include "Dunmere/ui/ApprovalCard.h"
#include "Dunmere/ui/FileOfferCard.h"
#include "Dunmere/ui/InviteCard.h"
#include "Dunmere/ui/StatusCard.h"
#include "Dunmere/ui/HostFilesPanel.h"
#include "Dunmere/ui/HostFooter.h"
#include "Dunmere/ui/IPhonesSection.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/SettingsSection.h"
#include "Dunmere/ui/OnboardingCard.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Dunmere/ui/SearchResults.h"
#include "Dunmere/ui/Symbols.h"
#include "Kelderin/channels/FileDesk.h"
#include "Platform/Workspace/DesktopWorkspace.h"

#include <QDateTime>
#include <QPainter>
#include <QTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace dunmere {

using HostPage::Section;
using HostPage::Spot;

namespace {

const char* sectionName(Section section) {
    switch (section) {
    case Section::statusCard: return "statusCard";
    case Section::statusChips: return "statusChips";
    case Section::fileOffer: return "fileOffer";
    case Section::approval: return "approval";
    case Section::pairingCode: return "pairingCode";
    case Section::onboarding: return "onboarding";
    case Section::files: return "files";
    case Section::iphones: return "iphones";
    case Section::settings: return "settings";
    case Section::activity: return "activity";
    case Section::footer: return "footer";
    }
    return "";
}

constexpr Section allSections[] = {Section::statusCard, Section::statusChips, Section::fileOffer,
                                   Section::approval,   Section::pairingCode, Section::onboarding,
                                   Section::files,      Section::iphones,     Section::settings,
                                   Section::activity,   Section::footer};

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A label that shows its text as it stands: names and lines from elsewhere are never markup.
QLabel* plainLabel(const QString& content, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void openAddress(std::string_view address) {
    if (!address.empty()) QDesktopServices::openUrl(QUrl(text(address)));
}

}  // namespace

HostView::HostView(HostApi& host, std::function<bool()> screenCheck, std::function<bool()> controlCheck,
                   const kelderin::Clock& clock, QWidget* parent)
    : QWidget(parent),
      host_(host),
      clock_(clock),
      permissions_(new PermissionLoop({std::move(screenCheck), std::move(controlCheck)}, this)) {
    setObjectName(ObjectNames::hostView);
    setFixedWidth(width);
    setMinimumHeight(minimumHeight);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(makeRail());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    row->addWidget(divider);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(ObjectNames::pageScroll);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll_);
    page->setObjectName(ObjectNames::page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(14);
    column->addWidget(makeHeader());

    search_ = new QLineEdit(page);
    search_->setObjectName(ObjectNames::searchField);
    search_->setPlaceholderText("Search settings, iPhones and help");
    search_->addAction(symbolIcon("magnifyingglass"), QLineEdit::LeadingPosition);
    // Shown for any text as typed, a lone space included.
    search_->setClearButtonEnabled(true);
    column->addWidget(search_);
    results_ = new QWidget(page);
    results_->setObjectName(ObjectNames::searchResults);
    new QVBoxLayout(results_);
    results_->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(results_);

    for (Section section : allSections) {
        QWidget* container = section == Section::statusChips ? makeChips() : new QWidget(page);
        container->setObjectName(QString(ObjectNames::sectionPrefix) + sectionName(section));
        if (!container->layout()) {
            auto* layout = new QVBoxLayout(container);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        column->addWidget(container);
        sections_[section] = container;
    }
    column->addStretch(1);
    sections_.at(Section::files)->layout()->addWidget(
        new HostFilesPanel(host_, std::make_unique<platform::DesktopWorkspace>(), clock_));
    sections_.at(Section::iphones)->layout()->addWidget(new IPhonesSection(*this));
    sections_.at(Section::settings)->layout()->addWidget(new SettingsSection(host_));
    sections_.at(Section::footer)->layout()->addWidget(new HostFooter(*this, std::make_unique<platform::DesktopWorkspace>()));
    scroll_->setWidget(page);
    row->addWidget(scroll_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] {
        refresh();
        Q_EMIT queryChanged();
    });
    connect(permissions_, &PermissionLoop::changed, this, [this] {
        refresh();
        Q_EMIT permissionsChanged();
    });
    connect(permissions_, &PermissionLoop::explain, this, [this](OnboardingRules::Permission permission) {
        OnboardingCard::explain(this, permission, permissions_->wayland());
    });
    sections_.at(Section::onboarding)->layout()->addWidget(new OnboardingCard(host_, *permissions_));
    results_->layout()->addWidget(new SearchResults(*this, std::make_unique<platform::DesktopWorkspace>()));
    for (auto signal : {&HostApi::listeningChanged, &HostApi::authorizedChanged, &HostApi::trustedChanged,
                        &HostApi::fileOfferChanged, &HostApi::approvalChanged, &HostApi::inviteChanged,
                        &HostApi::remoteEnabledChanged, &HostApi::relayEnabledChanged, &HostApi::keepAwakeChanged,
                        &HostApi::stayAvailableChanged}) {
        connect(&host_, signal, this, [this] { refresh(); });
    }
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) didBecomeActive();
    });
    filesListening_ = host_.files().listen([this](kelderin::FileDesk::Change change) {
        if (change == kelderin::FileDesk::Change::history) refresh();
    });
    sections_.at(Section::statusCard)->layout()->addWidget(new StatusCard(*this));
    sections_.at(Section::fileOffer)->layout()->addWidget(new FileOfferCard(host_));
    sections_.at(Section::approval)->layout()->addWidget(new ApprovalCard(host_));
    sections_.at(Section::pairingCode)->layout()->addWidget(new InviteCard(host_, kelderin::Queue::main(), clock_));
    sections_.at(Section::activity)->layout()->addWidget(new ActivitySection(host_, [this] { showAdvanced(); }));
    refresh();
}

HostView::~HostView() = default;

QString HostView::query() const { return search_->text(); }

void HostView::setQuery(const QString& query) { search_->setText(query); }

bool HostView::screenOK() const { return permissions_->screenOK(); }

bool HostView::axOK() const { return permissions_->axOK(); }

HostPage::Facts HostView::facts() const {
    HostPage::Facts facts;
    facts.screenOK = screenOK();
    facts.axOK = axOK();
    facts.listening = host_.listening();
    facts.authorized = host_.authorized();
    facts.hasTrusted = !host_.trusted().empty();
    facts.hasFileOffer = host_.fileOffer().has_value();
    facts.hasApproval = host_.approval().has_value();
    facts.hasInvite = host_.invite().has_value();
    facts.hasHistory = !host_.files().history().empty();
    facts.remoteEnabled = host_.remoteEnabled();
    facts.relayEnabled = host_.relayEnabled();
    facts.keepAwake = host_.keepAwake();
    facts.stayAvailable = host_.stayAvailable();
    facts.query = search_->text().toStdString();
    return facts;
}

QWidget* HostView::makeRail() {
    auto* rail = new QWidget(this);
    rail->setObjectName(ObjectNames::rail);
    rail->setFixedWidth(60);
    rail->setAutoFillBackground(true);
    QPalette shade = rail->palette();
    shade.setColor(QPalette::Window, shade.color(QPalette::Window).darker(104));
    rail->setPalette(shade);
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(10, 14, 10, 14);
    column->setSpacing(8);

    auto* mark = new QLabel(rail);
    mark->setObjectName(ObjectNames::railMark);
    mark->setPixmap(symbolIcon("display", paletteColour(HostPage::Colour::accent)).pixmap(28, 28));
    setSymbol(mark, "display");
    mark->setAlignment(Qt::AlignCenter);
    column->addWidget(mark);

    const auto railButton = [&](std::string_view symbol, const QString& tip, const char* name) {
        auto* button = new QToolButton(rail);
        button->setObjectName(name);
        button->setFixedSize(40, 40);
        button->setAutoRaise(true);
        button->setIcon(symbolIcon(symbol));
        button->setIconSize(QSize(22, 22));
        button->setToolTip(tip);
        setSymbol(button, symbol);
        column->addWidget(button);
        return button;
    };
    for (Spot spot : HostPage::allSpots) {
        const std::string name = std::string(ObjectNames::railButtonPrefix) + std::string(HostPage::name(spot));
        QToolButton* button = railButton(HostPage::symbol(spot), text(HostPage::title(spot)), name.c_str());
        button->setAccessibleName(text(HostPage::title(spot)));
        button->setCheckable(true);
        connect(button, &QToolButton::clicked, this, [this, spot] { jump(spot); });
        railButtons_[spot] = button;
    }
    QToolButton* advanced = railButton("shield.lefthalf.filled", "Advanced: routes and security",
                                       ObjectNames::railAdvanced);
    advanced->setAccessibleName("Advanced");
    connect(advanced, &QToolButton::clicked, this, [this] { showAdvanced(); });
    column->addStretch(1);
    QToolButton* help = railButton("questionmark.circle", "How Ostrel works", ObjectNames::railHelp);
    help->setEnabled(!Addresses::help.empty());
    connect(help, &QToolButton::clicked, this, [] { openAddress(Addresses::help); });

    avatar_ = new QLabel(rail);
    avatar_->setObjectName(ObjectNames::statusAvatar);
    avatar_->setFixedSize(40, 40);
    avatar_->setAlignment(Qt::AlignCenter);
    setSymbol(avatar_, "person.crop.circle.fill");
    column->addWidget(avatar_);
    return rail;
}

QWidget* HostView::makeHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(ObjectNames::header);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(clock_.now() * 1000));
    auto* greeting = plainLabel(text(HostPage::greetingForHour(now.time().hour())), header);
    greeting->setObjectName(ObjectNames::greeting);
    QFont big = greeting->font();
    big.setPointSizeF(big.pointSizeF() * 1.9);
    big.setBold(true);
    greeting->setFont(big);
    column->addWidget(greeting);
    auto* tagline = plainLabel("Ostrel lets your iPhone see and use this Mac, at home or away. Everything is "
                               "encrypted between your devices.",
                               header);
    tagline->setObjectName(ObjectNames::tagline);
    tagline->setWordWrap(true);
    tagline->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(tagline);
    auto* links = new QHBoxLayout;
    auto* how = new QPushButton("How Ostrel works \u2192", header);
    how->setObjectName(ObjectNames::howItWorksLink);
    how->setFlat(true);
    how->setEnabled(!Addresses::help.empty());
    connect(how, &QPushButton::clicked, this, [] { openAddress(Addresses::help); });
    auto* viewer = new QPushButton("Control another Mac\u2026", header);
    viewer->setObjectName(ObjectNames::controlAnotherMacLink);
    viewer->setFlat(true);
    connect(viewer, &QPushButton::clicked, this, &HostView::openViewerRequested);
    links->addWidget(how);
    links->addWidget(viewer);
    links->addStretch(1);
    column->addLayout(links);
    return header;
}

QWidget* HostView::makeChips() {
    auto* row = new QFrame(this);
    row->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(row);
    for (const HostPage::Chip& chip : HostPage::statusChips({})) {
        auto* box = new QWidget(row);
        box->setObjectName(QString(ObjectNames::chipPrefix) + text(chip.title));
        setSymbol(box, chip.icon);
        auto* column = new QVBoxLayout(box);
        column->setSpacing(4);
        auto* icon = new QLabel(box);
        icon->setObjectName("icon");
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        auto* title = plainLabel(text(chip.title), box);
        title->setAlignment(Qt::AlignCenter);
        title->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(title);
        auto* capsule = new QFrame(box);
        capsule->setObjectName("capsule");
        capsule->setFixedHeight(3);
        capsule->setAutoFillBackground(true);
        column->addWidget(capsule);
        layout->addWidget(box, 1);
        chips_[chip.title] = box;
    }
    return row;
}

void HostView::refresh() {
    const HostPage::Facts now = facts();
    const auto shown = HostPage::sections(now);
    for (const auto& [section, container] : sections_) {
        container->setVisible(std::find(shown.begin(), shown.end(), section) != shown.end());
    }
    results_->setVisible(HostPage::showsResults(now));

    for (const HostPage::Chip& chip : HostPage::statusChips(now)) {
        QWidget* box = chips_.at(chip.title);
        const QColor colour = chip.on ? paletteColour(chip.colour) : QColor(0x8E, 0x8E, 0x93, 64);
        box->findChild<QLabel*>("icon")->setPixmap(
            symbolIcon(chip.icon, chip.on ? paletteColour(chip.colour) : QColor(0x8E, 0x8E, 0x93)).pixmap(22, 22));
        auto* capsule = box->findChild<QFrame*>("capsule");
        QPalette palette = capsule->palette();
        palette.setColor(QPalette::Window, colour);
        capsule->setPalette(palette);
        box->setProperty("on", chip.on);
        box->setAccessibleName(text(chip.title));
        box->setAccessibleDescription(chip.on ? "On" : "Off");
        box->setToolTip(text(chip.title) + ": " + (chip.on ? "on" : "off"));
    }

    // The avatar's dot: green while listening.
    QPixmap avatar = symbolIcon("person.crop.circle.fill").pixmap(28, 28);
    {
        QPixmap canvas(32, 32);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.drawPixmap(0, 0, avatar);
        painter.setPen(QPen(palette().color(QPalette::Window), 2));
        painter.setBrush(paletteColour(now.listening ? HostPage::Colour::ok : HostPage::Colour::idle));
        painter.drawEllipse(QRectF(21, 21, 9, 9));
        avatar = canvas;
    }
    avatar_->setPixmap(avatar);
    avatar_->setProperty("listening", now.listening);
    avatar_->setToolTip(now.listening ? "This Mac is ready for your iPhone" : "Starting\u2026");

    for (const auto& [spot, button] : railButtons_) button->setChecked(spot == spot_);
}

void HostView::jump(Spot spot) {
    spot_ = spot;
    search_->clear();
    refresh();
    QWidget* target = spot == Spot::home        ? findChild<QWidget*>(ObjectNames::header)
                      : spot == Spot::iphones   ? sections_.at(Section::iphones)
                      : spot == Spot::settings  ? sections_.at(Section::settings)
                                                : sections_.at(Section::activity);
    // A section not on the page (no paired device) scrolls nowhere.
    QWidget* page = scroll_->widget();
    if (!target || !target->isVisibleTo(page)) return;
    // Clearing the search has just put the sections back: their places are known only once the layouts
    // waiting to run have run, each pass laying out one more level of nested layouts.
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll_->verticalScrollBar()->setValue(target->mapTo(page, QPoint(0, 0)).y());
}

void HostView::showAdvanced() {
    if (sheet_) {
        sheet_->raise();
        return;
    }
    sheet_ = new AdvancedSheet(host_, advancedDrafts_, std::make_unique<platform::DesktopWorkspace>(), this);
    sheet_->open();
}

void HostView::confirmRemoval(std::optional<kelderin::TrustedDevice> device) {
    if (confirmation_) confirmation_->close();
    std::optional<std::string> name;
    if (device) name = device->name();
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName(ObjectNames::removeConfirmation);
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setTextFormat(Qt::PlainText);
    confirmation_->setText(QString::fromStdString(HostPage::removeTitle(name)));
    confirmation_->setInformativeText("It will lose access immediately and must be paired again.");
    QPushButton* remove = confirmation_->addButton("Remove and disconnect", QMessageBox::DestructiveRole);
    remove->setObjectName(ObjectNames::removeAndDisconnect);
    confirmation_->addButton(QMessageBox::Cancel);
    connect(remove, &QPushButton::clicked, this, [this, device] {
        if (device) host_.removeDevice(*device);
    });
    confirmation_->open();
}

void HostView::refreshPermissions() { permissions_->refresh(); }

void HostView::didBecomeActive() {
    refreshPermissions();
    host_.refreshWakeForNetwork();
}

}  // namespace dunmere
