#include "Dunmere/ui/AdvancedSheet.h"

#include "Dunmere/ui/Addresses.h"
#include "Dunmere/ui/AdvancedRules.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/shared/SectionParts.h"
#include "Dunmere/ui/Symbols.h"
#include "Platform/Workspace/Workspace.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace dunmere {

using namespace SectionParts;
using HostPage::Colour;

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

const QColor red(0xFF, 0x3B, 0x30);
// The dynamic-DNS token field's width, when its placeholder fits.
constexpr int tokenFieldWidth = 170;

void scaleFont(QWidget* widget, qreal factor, bool bold = false) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// Ids, addresses and log lines: monospaced at caption size, selectable, never markup.
QLabel* codeLabel(const QString& content, QWidget* parent) {
    auto* label = plainLabel(content, parent);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(label->font().pointSizeF() * 0.88);
    label->setFont(mono);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel* boldCaption(const QString& content, QWidget* parent) {
    auto* label = plainLabel(content, parent);
    label->setWordWrap(true);
    scaleFont(label, 0.88, true);
    return label;
}

QLabel* smallCaption(const QString& content, QWidget* parent) {
    auto* label = caption(content, parent);
    scaleFont(label, 0.9);
    return label;
}

// A group of the form: its heading above a rounded card.
QWidget* formSection(const QString& heading, QWidget* parent, QVBoxLayout** column) {
    auto* section = new QWidget(parent);
    auto* outer = new QVBoxLayout(section);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    auto* title = plainLabel(heading, section);
    scaleFont(title, 0.92, true);
    title->setForegroundRole(QPalette::PlaceholderText);
    outer->addWidget(title);
    outer->addWidget(card(section, 10, 12, column));
    return section;
}

// A disclosure group, collapsed: its toggle above the content, which shows only while the toggle is open.
QToolButton* disclosure(const QString& title, const char* toggleName, QWidget* content, QVBoxLayout* column,
                        QWidget* parent) {
    auto* toggle = new QToolButton(parent);
    toggle->setObjectName(toggleName);
    toggle->setText(title);
    toggle->setCheckable(true);
    toggle->setChecked(false);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    column->addWidget(toggle);
    column->addWidget(content);
    content->setVisible(false);
    QObject::connect(toggle, &QToolButton::toggled, content, [toggle, content](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return toggle;
}

// The set-up's fields and buttons are caption-sized, and a button only as wide as its title, so the override
// row keeps its 300-wide field beside "Save" and "Auto" within the sheet.
void compact(QWidget* control) {
    scaleFont(control, 0.88);
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 28);
    }
}

// The width at which a line field shows `shown` whole: the text, the field's text margins, its frame and the
// small inner margin every line field keeps.
int widthShowing(const QLineEdit* field, const QString& shown) {
    const QMargins margins = field->textMargins();
    const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
    constexpr int innerMargin = 2;
    return field->fontMetrics().horizontalAdvance(shown) + margins.left() + margins.right() + 2 * frame +
           2 * innerMargin + 2;
}

QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout, const QMargins& margins = {}) {
    auto* widget = new QWidget(parent);
    auto* inner = new QVBoxLayout(widget);
    inner->setContentsMargins(margins);
    inner->setSpacing(spacing);
    *layout = inner;
    return widget;
}

}  // namespace

AdvancedSheet::AdvancedSheet(HostApi& host, AdvancedDrafts& drafts, std::unique_ptr<platform::Workspace> workspace,
                             QWidget* parent)
    : QDialog(parent), host_(host), drafts_(drafts), workspace_(std::move(workspace)) {
    setObjectName(ObjectNames::advancedSheet);
    setWindowTitle("Advanced");
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(width, height);
    readProbes();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(10);
    outer->addWidget(makeHeader());

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget(scroll);
    form->setObjectName(ObjectNames::advancedForm);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(0, 0, 4, 0);
    sections->setSpacing(16);
    sections->addWidget(makeRoutes(form));
    sections->addWidget(makeRouterSection(form));
    sections->addWidget(makeDetails(form));
    sections->addStretch(1);
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);

    for (auto signal : {&HostApi::peerRouteChanged, &HostApi::stateChanged, &HostApi::peerNameChanged,
                        &HostApi::listeningChanged, &HostApi::remoteEnabledChanged, &HostApi::relayEnabledChanged,
                        &HostApi::remoteAddressChanged, &HostApi::remoteListeningChanged,
                        &HostApi::routerMappingChanged, &HostApi::rendezvousModeChanged,
                        &HostApi::rendezvousStatusChanged, &HostApi::deviceIDChanged, &HostApi::hardwareKeyChanged,
                        &HostApi::manualIPv6Changed, &HostApi::manualIPv6ErrorChanged, &HostApi::ddnsDomainChanged,
                        &HostApi::ddnsStatusChanged}) {
        connect(&host_, signal, this, &AdvancedSheet::refresh);
    }
    connect(&host_, &HostApi::logChanged, this, &AdvancedSheet::showLog);
    refresh();
    showLog();
}

AdvancedSheet::~AdvancedSheet() = default;

QWidget* AdvancedSheet::makeHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = plainLabel("Advanced", header);
    scaleFont(title, 1.3, true);
    row->addWidget(title);
    row->addStretch(1);
    auto* done = new QPushButton("Done", header);
    done->setObjectName(ObjectNames::advancedDone);
    // Return triggers it; the form's own buttons are never the default.
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(done);
    // The sheet opens at its top, not scrolled to the first selectable value.
    done->setFocus();
    return header;
}

QWidget* AdvancedSheet::makeRoutes(QWidget* parent) {
    QVBoxLayout* rows = nullptr;
    QWidget* section = formSection("How iPhones reach this Mac", parent, &rows);
    QWidget* box = rows->parentWidget();

    connectedRow_ = new QWidget(box);
    connectedRow_->setObjectName(ObjectNames::advancedConnected);
    auto* line = new QHBoxLayout(connectedRow_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    connectedSymbol_ = new QLabel(connectedRow_);
    line->addWidget(connectedSymbol_);
    connected_ = plainLabel({}, connectedRow_);
    connected_->setWordWrap(true);
    setTextColour(connected_, paletteColour(Colour::ok));
    line->addWidget(connected_, 1);
    rows->addWidget(connectedRow_);

    for (const AdvancedRules::RouteRow& route : AdvancedRules::routeRows({})) {
        auto* row = new QWidget(box);
        row->setObjectName(QString(ObjectNames::advancedRoutePrefix) + text(kelderin::rawValue(route.route)));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* symbol = new QLabel(row);
        symbol->setObjectName("symbol");
        layout->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = plainLabel(text(route.title), row);
        title->setObjectName("title");
        texts->addWidget(title);
        auto* detail = caption({}, row);
        detail->setObjectName("detail");
        texts->addWidget(detail);
        layout->addLayout(texts, 1);
        rows->addWidget(row);
        routeRows_[route.route] = row;
    }
    return section;
}

QWidget* AdvancedSheet::makeRouterSection(QWidget* parent) {
    QVBoxLayout* rows = nullptr;
    routerSection_ = formSection("Your own router (optional)", parent, &rows);
    routerSection_->setObjectName(ObjectNames::routerSection);
    QWidget* box = rows->parentWidget();

    QVBoxLayout* setupColumn = nullptr;
    QWidget* setup = column(box, 6, &setupColumn, {0, 6, 0, 6});
    setup->setObjectName(ObjectNames::directRouteSetup);

    QVBoxLayout* lines = nullptr;
    QWidget* listeningLines = column(setup, 2, &lines);
    listening_ = caption({}, listeningLines);
    listening_->setObjectName(ObjectNames::listeningLine);
    lines->addWidget(listening_);
    mapping_ = caption({}, listeningLines);
    mapping_->setObjectName(ObjectNames::routerMappingLine);
    lines->addWidget(mapping_);
    publicAddress_ = codeLabel({}, listeningLines);
    publicAddress_->setObjectName(ObjectNames::publicAddressLine);
    publicAddress_->setForegroundRole(QPalette::PlaceholderText);
    lines->addWidget(publicAddress_);
    setupColumn->addWidget(listeningLines);

    QWidget* ipv6 = makeIPv6Settings(setup);
    ipv6->layout()->setContentsMargins(0, 4, 0, 0);
    setupColumn->addWidget(ipv6);
    setupColumn->addWidget(makeRendezvousPicker(setup));
    rendezvousStatus_ = caption({}, setup);
    rendezvousStatus_->setObjectName(ObjectNames::rendezvousStatus);
    setupColumn->addWidget(rendezvousStatus_);
    setupColumn->addWidget(makeDynamicDNSSettings(setup));

    QToolButton* toggle = disclosure("Set up a direct route", ObjectNames::directRouteToggle, setup, rows, box);
    connect(toggle, &QToolButton::toggled, this, [this](bool open) {
        if (!open) return;
        readProbes();
        refresh();
    });
    return routerSection_;
}

QWidget* AdvancedSheet::makeIPv6Settings(QWidget* parent) {
    QVBoxLayout* rows = nullptr;
    QWidget* block = column(parent, 6, &rows);
    rows->addWidget(boldCaption("Direct IPv6", block));

    auto* detected = new QHBoxLayout;
    detected->setSpacing(8);
    auto* label = plainLabel("Detected", block);
    scaleFont(label, 0.88);
    detected->addWidget(label);
    detectedValue_ = codeLabel({}, block);
    detectedValue_->setObjectName(ObjectNames::detectedIPv6);
    detected->addWidget(detectedValue_, 1);
    rows->addLayout(detected);

    ipv6Help_ = smallCaption({}, block);
    rows->addWidget(ipv6Help_);

    auto* overrideRow = new QHBoxLayout;
    overrideRow->setSpacing(6);
    ipv6Field_ = new QLineEdit(drafts_.ipv6, block);
    ipv6Field_->setObjectName(ObjectNames::ipv6Field);
    compact(ipv6Field_);
    ipv6Field_->setFixedWidth(300);
    ipv6Field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    connect(ipv6Field_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        drafts_.ipv6 = typed;
        refreshSaveButtons();
    });
    overrideRow->addWidget(ipv6Field_);
    ipv6Save_ = new QPushButton("Save", block);
    ipv6Save_->setObjectName(ObjectNames::ipv6Save);
    compact(ipv6Save_);
    ipv6Save_->setAutoDefault(false);
    connect(ipv6Save_, &QPushButton::clicked, this, &AdvancedSheet::saveIPv6);
    overrideRow->addWidget(ipv6Save_);
    ipv6Auto_ = new QPushButton("Auto", block);
    ipv6Auto_->setObjectName(ObjectNames::ipv6Auto);
    compact(ipv6Auto_);
    ipv6Auto_->setAutoDefault(false);
    connect(ipv6Auto_, &QPushButton::clicked, this, &AdvancedSheet::useDetectedIPv6);
    overrideRow->addWidget(ipv6Auto_);
    overrideRow->addStretch(1);
    rows->addLayout(overrideRow);

    override_ = codeLabel({}, block);
    override_->setObjectName(ObjectNames::ipv6Override);
    setTextColour(override_, paletteColour(Colour::ok));
    rows->addWidget(override_);
    ipv6Error_ = plainLabel({}, block);
    ipv6Error_->setObjectName(ObjectNames::ipv6Error);
    ipv6Error_->setWordWrap(true);
    scaleFont(ipv6Error_, 0.88);
    setTextColour(ipv6Error_, red);
    rows->addWidget(ipv6Error_);
    return block;
}

QWidget* AdvancedSheet::makeRendezvousPicker(QWidget* parent) {
    auto* picker = new QWidget(parent);
    picker->setObjectName(ObjectNames::rendezvousPicker);
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* title = plainLabel("Find me when away using", picker);
    row->addWidget(title);
    row->addSpacing(10);
    modes_ = new QButtonGroup(picker);
    modes_->setExclusive(true);
    for (kelderin::RendezvousMode mode : kelderin::allRendezvousModes) {
        auto* segment = new QPushButton(text(kelderin::rawValue(mode)), picker);
        segment->setObjectName(QString(ObjectNames::rendezvousButtonPrefix) + text(kelderin::rawValue(mode)));
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        modes_->addButton(segment, static_cast<int>(mode));
        row->addWidget(segment);
    }
    row->addStretch(1);
    title->setAccessibleName("Find me when away using");
    connect(modes_, &QButtonGroup::idClicked, this,
            [this](int id) { host_.setRendezvousMode(static_cast<kelderin::RendezvousMode>(id)); });
    return picker;
}

QWidget* AdvancedSheet::makeDynamicDNSSettings(QWidget* parent) {
    QVBoxLayout* rows = nullptr;
    dynamicDNS_ = column(parent, 6, &rows, {0, 4, 0, 0});
    dynamicDNS_->setObjectName(ObjectNames::dynamicDNSSettings);
    rows->addWidget(boldCaption("Stable hostname (recommended for a changing home IP)", dynamicDNS_));
    rows->addWidget(smallCaption(text(AdvancedRules::duckDNSHelp()), dynamicDNS_));

    auto* fields = new QHBoxLayout;
    fields->setSpacing(6);
    domainField_ = new QLineEdit(text(host_.ddnsDomain()), dynamicDNS_);
    domainField_->setObjectName(ObjectNames::ddnsDomainField);
    compact(domainField_);
    domainField_->setPlaceholderText("subdomain (e.g. mymac)");
    domainField_->setFixedWidth(160);
    domainField_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    // The field edits the host's published domain itself; only Save stores it.
    connect(domainField_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { host_.setDdnsDomain(typed.toStdString()); });
    fields->addWidget(domainField_);
    tokenField_ = new QLineEdit(drafts_.token, dynamicDNS_);
    tokenField_->setObjectName(ObjectNames::ddnsTokenField);
    compact(tokenField_);
    tokenField_->setEchoMode(QLineEdit::Password);
    tokenField_->setFixedWidth(tokenFieldWidth);
    tokenField_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
    connect(tokenField_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        drafts_.token = typed;
        refreshSaveButtons();
    });
    fields->addWidget(tokenField_);
    ddnsSave_ = new QPushButton("Save", dynamicDNS_);
    ddnsSave_->setObjectName(ObjectNames::ddnsSave);
    compact(ddnsSave_);
    ddnsSave_->setAutoDefault(false);
    connect(ddnsSave_, &QPushButton::clicked, this, &AdvancedSheet::saveDynamicDNS);
    fields->addWidget(ddnsSave_);
    fields->addStretch(1);
    rows->addLayout(fields);

    ddnsStatus_ = caption({}, dynamicDNS_);
    ddnsStatus_->setObjectName(ObjectNames::ddnsStatus);
    rows->addWidget(ddnsStatus_);
    return dynamicDNS_;
}

QWidget* AdvancedSheet::makeDetails(QWidget* parent) {
    QVBoxLayout* rows = nullptr;
    QWidget* section = formSection("Details", parent, &rows);
    QWidget* box = rows->parentWidget();

    auto* thisMac = new QWidget(box);
    thisMac->setObjectName(ObjectNames::thisMacDetails);
    auto* values = new QFormLayout(thisMac);
    values->setContentsMargins(18, 2, 0, 2);
    deviceID_ = codeLabel({}, thisMac);
    deviceID_->setObjectName(ObjectNames::deviceIDValue);
    values->addRow("Device ID", deviceID_);
    keyStorage_ = plainLabel({}, thisMac);
    keyStorage_->setObjectName(ObjectNames::keyStorageValue);
    values->addRow("Key storage", keyStorage_);
    disclosure("This Mac", ObjectNames::thisMacToggle, thisMac, rows, box);

    QVBoxLayout* logColumn = nullptr;
    QWidget* log = column(box, 2, &logColumn, {18, 2, 0, 2});
    log->setObjectName(ObjectNames::activityLog);
    logLines_ = logColumn;
    disclosure("Activity log", ObjectNames::activityLogToggle, log, rows, box);

    const std::string link = AdvancedRules::securityLink(Addresses::security);
    auto* report = new QPushButton("Report a security problem", box);
    report->setObjectName(ObjectNames::reportSecurityLink);
    report->setFlat(true);
    report->setAutoDefault(false);
    report->setCursor(Qt::PointingHandCursor);
    report->setStyleSheet("text-align: left;");
    QPalette blue = report->palette();
    blue.setColor(QPalette::Active, QPalette::ButtonText, QColor(0x00, 0x7A, 0xFF));
    blue.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(0x00, 0x7A, 0xFF));
    report->setPalette(blue);
    // Without a support address in this build there is nowhere to write to.
    report->setEnabled(!link.empty());
    report->setToolTip(text(link));
    connect(report, &QPushButton::clicked, this, [this, link] { workspace_->openLink(link); });
    rows->addWidget(report, 0, Qt::AlignLeft);
    return section;
}

void AdvancedSheet::readProbes() {
    detected_ = host_.detectGlobalIPv6();
    tokenStored_ = host_.hasDynamicDNSToken();
}

void AdvancedSheet::refresh() {
    const auto line = AdvancedRules::connectedLine(host_.peerRoute(), host_.state(), host_.peerName());
    connectedRow_->setVisible(line.has_value());
    if (line) {
        connected_->setText(text(line->text));
        connectedSymbol_->setPixmap(symbolIcon(line->symbol, paletteColour(Colour::ok)).pixmap(16, 16));
        setSymbol(connectedSymbol_, line->symbol);
    }

    const auto routes = AdvancedRules::routeRows(
        {host_.listening(), host_.remoteEnabled(), host_.relayEnabled(), host_.remoteAddress(), host_.relaySetUp()});
    for (const AdvancedRules::RouteRow& route : routes) {
        QWidget* row = routeRows_.at(route.route);
        const std::string_view symbol = route.on ? "checkmark.circle.fill" : "minus.circle";
        auto* icon = row->findChild<QLabel*>("symbol");
        icon->setPixmap(
            symbolIcon(symbol, route.on ? paletteColour(Colour::ok) : paletteColour(Colour::idle)).pixmap(18, 18));
        setSymbol(icon, symbol);
        row->setProperty("on", route.on);
        row->setAccessibleName(text(route.title) + (route.on ? ": on" : ": off"));
        row->setAccessibleDescription(text(route.detail));
        row->findChild<QLabel*>("detail")->setText(text(route.detail));
    }

    routerSection_->setVisible(host_.remoteEnabled());
    const std::uint16_t port = host_.remotePort();
    listening_->setText(text(AdvancedRules::listeningLine(host_.remoteListening(), port)));
    mapping_->setText(text(host_.routerMapping()));
    const auto publicAddress = AdvancedRules::publicAddressLine(host_.remoteAddress());
    publicAddress_->setVisible(publicAddress.has_value());
    publicAddress_->setText(text(publicAddress.value_or("")));

    const AdvancedRules::Detected detected = AdvancedRules::detectedIPv6(detected_, port);
    detectedValue_->setText(text(detected.text));
    detectedValue_->setForegroundRole(detected.found ? QPalette::WindowText : QPalette::PlaceholderText);
    ipv6Help_->setText(text(AdvancedRules::ipv6Help(port)));
    ipv6Field_->setPlaceholderText(text(AdvancedRules::ipv6Placeholder(host_.manualIPv6(), port)));
    ipv6Auto_->setVisible(host_.manualIPv6().has_value());
    const auto overrideText = AdvancedRules::overrideLine(host_.manualIPv6());
    override_->setVisible(overrideText.has_value());
    override_->setText(text(overrideText.value_or("")));
    ipv6Error_->setVisible(host_.manualIPv6Error().has_value());
    ipv6Error_->setText(text(host_.manualIPv6Error().value_or("")));

    const kelderin::RendezvousMode mode = host_.rendezvousMode();
    modes_->button(static_cast<int>(mode))->setChecked(true);
    const bool iCloud = mode == kelderin::RendezvousMode::iCloud;
    rendezvousStatus_->setVisible(iCloud);
    rendezvousStatus_->setText(text(host_.rendezvousStatus()));
    dynamicDNS_->setVisible(!iCloud);
    // The host echoes each edit of the field: only a change from elsewhere is written back, so the cursor stays.
    const QString domain = text(host_.ddnsDomain());
    if (domainField_->text() != domain) domainField_->setText(domain);
    // 170 wide, or as wide as the placeholder needs: "token saved — enter to replace" is never cut.
    tokenField_->setPlaceholderText(text(AdvancedRules::tokenPlaceholder(tokenStored_)));
    tokenField_->setFixedWidth(std::max(tokenFieldWidth, widthShowing(tokenField_, tokenField_->placeholderText())));
    ddnsStatus_->setText(text(host_.ddnsStatus()));

    deviceID_->setText(text(host_.deviceID()));
    keyStorage_->setText(text(AdvancedRules::keyStorage(host_.hardwareKey())));
    refreshSaveButtons();
}

void AdvancedSheet::refreshSaveButtons() {
    ipv6Save_->setEnabled(AdvancedRules::ipv6SaveEnabled(ipv6Field_->text().toStdString()));
    ddnsSave_->setEnabled(
        AdvancedRules::ddnsSaveEnabled(host_.ddnsDomain(), tokenField_->text().toStdString(), tokenStored_));
}

void AdvancedSheet::showLog() {
    while (QLayoutItem* item = logLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* log = logLines_->parentWidget();
    for (const std::string& line : host_.log()) {
        auto* label = codeLabel(text(line), log);
        label->setObjectName(ObjectNames::activityLogLine);
        label->setWordWrap(true);
        logLines_->addWidget(label);
    }
}

void AdvancedSheet::saveIPv6() {
    host_.setManualIPv6(drafts_.ipv6.toStdString());
    // A refused entry stays in the field to be corrected.
    if (host_.manualIPv6Error()) return;
    drafts_.ipv6.clear();
    ipv6Field_->clear();
    refreshSaveButtons();
}

void AdvancedSheet::useDetectedIPv6() {
    host_.setManualIPv6("");
    drafts_.ipv6.clear();
    ipv6Field_->clear();
    refreshSaveButtons();
}

void AdvancedSheet::saveDynamicDNS() {
    host_.setDynamicDNS(host_.ddnsDomain(), drafts_.token.toStdString());
    // The token is never kept by the window once handed to the host.
    drafts_.token.clear();
    tokenField_->clear();
    tokenStored_ = host_.hasDynamicDNSToken();
    refresh();
}

}  // namespace dunmere
