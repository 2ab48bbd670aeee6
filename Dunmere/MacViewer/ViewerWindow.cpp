#include "Dunmere/MacViewer/ViewerWindow.h"

#include "Dunmere/MacViewer/LinkTexts.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/MacViewer/MenuButtonAccessible.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/shared/SectionParts.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace dunmere {

namespace {

using Route = ClientService::Route;

// Menus, buttons and group boxes read "&" as a mnemonic marker: a name from elsewhere shows as it stands.
QString literal(const QString& text) {
    QString doubled = text;
    return doubled.replace('&', "&&");
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

QString deviceID(const kelderin::TrustedDevice& mac) {
    return fromStd(kelderin::DeviceIdentity::fingerprint(mac.publicKey()));
}

// An action that ends or removes something: red, so it reads as one.
void markDestructive(QWidget* button) {
    button->setProperty("destructive", true);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(0xd7, 0x26, 0x1e));
    button->setPalette(palette);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = SectionParts::plainLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

// A small turning arc, running only while it shows.
class Spinner final : public QWidget {
public:
    Spinner(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
        setFixedSize(16, 16);
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
    }

private:
    QColor colour_;
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace

ViewerWindow::ViewerWindow(ClientEnvironment environment, QWidget* parent)
    : QMainWindow(parent), client_(std::make_unique<ClientService>(std::move(environment))) {
    setObjectName(ObjectNames::viewerWindow);
    faces_ = new QStackedWidget(this);
    faces_->setObjectName(ObjectNames::viewerFaces);
    faces_->setMinimumSize(minimumWidth, minimumHeight);
    setupForm_ = buildSetupForm();
    streamPane_ = buildStreamPane();
    faces_->addWidget(setupForm_);
    faces_->addWidget(streamPane_);
    setCentralWidget(faces_);
    resize(720, 600);
    // Ctrl+W stays with this window even over the other screen (the screen view keeps it local): it closes.
    auto* closeWindow = new QAction("Close Window", this);
    closeWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    addAction(closeWindow);
    connect(client_.get(), &ClientService::changed, this, &ViewerWindow::render);
    render();
}

ViewerWindow::~ViewerWindow() {
    // The service goes before the widgets: nothing it does on its way out may reach them.
    disconnect(client_.get(), nullptr, this, nullptr);
}

QString ViewerWindow::titleFor(const std::optional<std::string>& connectedMac) {
    if (!connectedMac) return "Control another Mac";
    // "[*]" is the title bar's modified marker; doubled it shows as written.
    return "Ostrel \u00B7 " + fromStd(*connectedMac).replace("[*]", "[*][*]");
}

// Setup form.

QWidget* ViewerWindow::buildSetupForm() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(ObjectNames::viewerSetupForm);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(buildPairingSection());
    column->addWidget(buildPairedSection());
    column->addWidget(buildAddSection());
    column->addStretch(1);
    scroll->setWidget(form);
    return scroll;
}

QGroupBox* ViewerWindow::buildPairingSection() {
    pairingSection_ = new QGroupBox;
    pairingSection_->setObjectName(ObjectNames::viewerPairingSection);
    auto* column = new QVBoxLayout(pairingSection_);
    pairingPrompt_ = SectionParts::plainLabel("", pairingSection_);
    pairingPrompt_->setObjectName(ObjectNames::viewerPairingPrompt);
    pairingPrompt_->setWordWrap(true);
    column->addWidget(pairingPrompt_);
    pairingCode_ = SectionParts::plainLabel("", pairingSection_);
    pairingCode_->setObjectName(ObjectNames::viewerPairingCode);
    pairingCode_->setAccessibleName("Verification code");
    pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont code = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    code.setPointSize(34);
    code.setBold(true);
    pairingCode_->setFont(code);
    column->addWidget(pairingCode_);

    lookingRow_ = new QWidget(pairingSection_);
    auto* looking = new QHBoxLayout(lookingRow_);
    looking->setContentsMargins(0, 0, 0, 0);
    looking->addWidget(new Spinner(QColor(), lookingRow_));
    lookingText_ = SectionParts::plainLabel("", lookingRow_);
    lookingText_->setObjectName(ObjectNames::viewerLookingFor);
    lookingText_->setWordWrap(true);
    looking->addWidget(lookingText_, 1);
    column->addWidget(lookingRow_);

    auto* cancel = new QPushButton("Cancel pairing", pairingSection_);
    cancel->setObjectName(ObjectNames::viewerCancelPairing);
    markDestructive(cancel);
    connect(cancel, &QPushButton::clicked, this, [this] { client_->cancelPairing(); });
    column->addWidget(cancel, 0, Qt::AlignLeft);
    return pairingSection_;
}

QGroupBox* ViewerWindow::buildPairedSection() {
    auto* section = new QGroupBox("Paired Macs");
    section->setObjectName(ObjectNames::viewerPairedSection);
    auto* column = new QVBoxLayout(section);
    noMacs_ = secondaryLabel("No Macs yet. Pair one below.", section);
    noMacs_->setObjectName(ObjectNames::viewerNoMacs);
    column->addWidget(noMacs_);
    rowsColumn_ = new QVBoxLayout;
    rowsColumn_->setSpacing(8);
    column->addLayout(rowsColumn_);
    problem_ = SectionParts::caption("", section);
    problem_->setObjectName(ObjectNames::viewerProblem);
    problem_->setForegroundRole(QPalette::WindowText);
    QPalette red = problem_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    problem_->setPalette(red);
    column->addWidget(problem_);
    return section;
}

QGroupBox* ViewerWindow::buildAddSection() {
    auto* section = new QGroupBox("Add a Mac");
    section->setObjectName(ObjectNames::viewerAddSection);
    auto* column = new QVBoxLayout(section);
    column->addWidget(secondaryLabel(
        "On the other Mac, open Ostrel Host, click Pair, then Copy pairing link. Paste it here.", section));
    auto* row = new QHBoxLayout;
    link_ = new QLineEdit(section);
    link_->setObjectName(ObjectNames::viewerPairingLink);
    link_->setPlaceholderText("Pairing link");
    link_->setAccessibleName("Pairing link");
    link_->setClearButtonEnabled(true);
    row->addWidget(link_, 1);
    pair_ = new QPushButton("Pair", section);
    pair_->setObjectName(ObjectNames::viewerPair);
    pair_->setAccessibleName("Pair");
    pair_->setEnabled(false);
    row->addWidget(pair_);
    column->addLayout(row);
    // The text as typed decides: a link of spaces enables "Pair" too.
    connect(link_, &QLineEdit::textChanged, pair_, [this](const QString& text) { pair_->setEnabled(!text.isEmpty()); });
    connect(pair_, &QPushButton::clicked, this, &ViewerWindow::pairTapped);
    connect(link_, &QLineEdit::returnPressed, this, [this] {
        if (pair_->isEnabled()) pairTapped();
    });
    return section;
}

void ViewerWindow::pairTapped() {
    const QString typed = link_->text();
    client_->pair(typed.trimmed().toStdString());
    link_->clear();
}

ViewerWindow::MacRow ViewerWindow::makeRow(const kelderin::TrustedDevice& mac) {
    MacRow made{mac};
    auto* row = new QWidget;
    row->setObjectName(ObjectNames::viewerMacRowPrefix + deviceID(mac));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* symbol = new QLabel(row);
    symbol->setObjectName("symbol");
    symbol->setProperty("symbol", "computer");
    symbol->setPixmap(QIcon::fromTheme("computer").pixmap(28, 28));
    symbol->setFixedSize(28, 28);
    line->addWidget(symbol);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = SectionParts::plainLabel(fromStd(mac.name()), row);
    name->setObjectName("name");
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    made.sight = SectionParts::caption("", row);
    made.sight->setObjectName("sight");
    texts->addWidget(made.sight);
    line->addLayout(texts, 1);

    made.connect = new QToolButton(row);
    made.connect->setObjectName("connect");
    made.connect->setText("Connect");
    made.connect->setAccessibleName("Connect");
    made.connect->setAccessibleDescription(fromStd(mac.name()));
    made.connect->setPopupMode(QToolButton::MenuButtonPopup);
    connect(made.connect, &QToolButton::clicked, this, [this, mac] { client_->connect(mac, Route::automatic, true); });
    auto* menu = new QMenu(made.connect);
    const auto item = [&](const char* title, const char* objectName, Route route) {
        QAction* action = menu->addAction(title);
        action->setObjectName(objectName);
        connect(action, &QAction::triggered, this, [this, mac, route] { client_->connect(mac, route, true); });
        return action;
    };
    item("Best route", "connectAuto", Route::automatic);
    made.wifi = item("Local network", "connectWifi", Route::wifi);
    QAction* relay = item("Pontreve", "connectRelay", Route::relay);
    relay->setEnabled(mac.linkKey.has_value() && client_->relaySetUp());
    if (!client_->relaySetUp()) relay->setToolTip(fromStd(LinkTexts::relayNotSetUp().text));
    made.connect->setMenu(menu);
    line->addWidget(made.connect, 0, Qt::AlignVCenter);

    auto* remove = new QAction("Remove this Mac", row);
    remove->setObjectName("removeMac");
    remove->setProperty("destructive", true);
    connect(remove, &QAction::triggered, this, [this, mac] { client_->forget(mac); });
    row->addAction(remove);
    row->setContextMenuPolicy(Qt::ActionsContextMenu);
    made.row = row;
    return made;
}

void ViewerWindow::rebuildRowsIfChanged() {
    const auto& paired = client_->paired();
    const bool same = std::equal(rows_.begin(), rows_.end(), paired.begin(), paired.end(),
                                 [](const MacRow& row, const kelderin::TrustedDevice& mac) {
                                     return row.mac.publicKey() == mac.publicKey() && row.mac.name() == mac.name() &&
                                            row.mac.linkKey == mac.linkKey;
                                 });
    if (same) return;
    // A row may be running the click that removed it: it leaves at once and goes later.
    for (auto& row : rows_) SectionParts::retire(row.row);
    rows_.clear();
    for (const auto& mac : paired) {
        rows_.push_back(makeRow(mac));
        rowsColumn_->addWidget(rows_.back().row);
    }
}

// Rendering.

void ViewerWindow::render() {
    setWindowTitle(titleFor(client_->connectedMac()));
    const bool streamFace = client_->streaming() || client_->reconnecting();
    QWidget* face = streamFace ? streamPane_ : setupForm_;
    if (faces_->currentWidget() != face) {
        faces_->setCurrentWidget(face);
        if (streamFace) screen_->setFocus();
    }
    renderPairing();
    renderPaired();
    renderStream();
}

void ViewerWindow::renderPairing() {
    const auto& with = client_->pairingWith();
    pairingSection_->setVisible(with.has_value());
    if (!with) return;
    const QString name = fromStd(*with);
    pairingSection_->setTitle(literal("Pairing with " + name));
    const auto& code = client_->verificationCode();
    pairingPrompt_->setText("Check that " + name + " shows this number, then click Allow there:");
    pairingCode_->setText(code ? fromStd(*code) : QString());
    pairingPrompt_->setVisible(code.has_value());
    pairingCode_->setVisible(code.has_value());
    lookingText_->setText("Looking for " + name + " on this network\u2026");
    lookingRow_->setVisible(!code);
}

void ViewerWindow::renderPaired() {
    rebuildRowsIfChanged();
    noMacs_->setVisible(rows_.empty());
    const auto state = client_->state();
    const bool dialing = state == kelderin::ConnectionState::connecting || state == kelderin::ConnectionState::handshaking;
    for (auto& row : rows_) {
        const bool inSight = client_->isInSight(row.mac);
        row.sight->setText(inSight ? "On this network" : "Away \u00B7 over the internet");
        row.wifi->setEnabled(inSight);
        row.connect->setEnabled(!dialing);
    }
    const auto& problem = client_->problem();
    problem_->setText(problem ? fromStd(problem->text) : QString());
    problem_->setVisible(problem.has_value());
}

// Stream pane.

QWidget* ViewerWindow::buildStreamPane() {
    auto* pane = new QWidget;
    pane->setObjectName(ObjectNames::viewerStreamPane);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QToolBar(pane);
    toolbar->setObjectName(ObjectNames::viewerToolbar);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* connection = new QToolButton(toolbar);
    connection->setObjectName(ObjectNames::viewerConnectionMenu);
    connection->setText("Connection");
    connection->setAccessibleName("Connection");
    connection->setIcon(QIcon::fromTheme("dialog-information"));
    connection->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connection->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(connection);
    routeLine_ = menu->addAction("");
    routeLine_->setObjectName("routeLine");
    routeLine_->setEnabled(false);
    statsLine_ = menu->addAction("");
    statsLine_->setObjectName("statsLine");
    statsLine_->setEnabled(false);
    soundToggle_ = menu->addAction("Sound from Mac");
    soundToggle_->setObjectName("soundToggle");
    soundToggle_->setCheckable(true);
    // Only the user's toggling runs the setter; render sets the mark without a signal of this kind.
    connect(soundToggle_, &QAction::triggered, this, [this](bool on) { client_->setSoundOn(on); });
    QAction* clipboard = menu->addAction("Send clipboard");
    clipboard->setObjectName("sendClipboard");
    connect(clipboard, &QAction::triggered, this, [this] { client_->sendClipboard(); });
    connection->setMenu(menu);
    // Its menu's items reachable to assistive technology as the button's own.
    MenuButtonAccessible::adopt(connection);
    toolbar->addWidget(connection);
    auto* disconnectButton = new QToolButton(toolbar);
    disconnectButton->setObjectName(ObjectNames::viewerDisconnect);
    disconnectButton->setText("Disconnect");
    disconnectButton->setAccessibleName("Disconnect");
    markDestructive(disconnectButton);
    connect(disconnectButton, &QToolButton::clicked, this, [this] { client_->disconnectTapped(); });
    toolbar->addWidget(disconnectButton);
    column->addWidget(toolbar);

    auto* stage = new QWidget(pane);
    stage->setAutoFillBackground(true);
    QPalette black = stage->palette();
    black.setColor(QPalette::Window, Qt::black);
    stage->setPalette(black);
    auto* layers = new QGridLayout(stage);
    layers->setContentsMargins(0, 0, 0, 0);
    screen_ = new MacScreenWidget(client_->renderer().layer, stage);
    screen_->setObjectName(ObjectNames::viewerScreen);
    screen_->onEvent = [this](const kelderin::InputEvent& event) { client_->sendInput(event); };
    layers->addWidget(screen_, 0, 0);

    overlay_ = new QWidget(stage);
    overlay_->setObjectName(ObjectNames::viewerOverlay);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* overlayLine = new QHBoxLayout(overlay_);
    overlayLine->addWidget(new Spinner(Qt::white, overlay_));
    overlayText_ = SectionParts::plainLabel("", overlay_);
    overlayText_->setObjectName(ObjectNames::viewerOverlayText);
    QPalette white = overlayText_->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    overlayText_->setPalette(white);
    overlayLine->addWidget(overlayText_);
    layers->addWidget(overlay_, 0, 0, Qt::AlignCenter);
    column->addWidget(stage, 1);
    return pane;
}

void ViewerWindow::renderStream() {
    const auto& size = client_->streamSize();
    if (screen_->streamSize != size) {
        screen_->streamSize = size;
        screen_->update();
    }
    const QString waiting = client_->reconnecting() ? "Reconnecting\u2026"
                            : !size                 ? "Starting screen\u2026"
                                                    : QString();
    overlayText_->setText(waiting);
    overlay_->setVisible(!waiting.isEmpty());

    const auto& route = client_->connectionRoute();
    routeLine_->setText(literal("Route: " + (route ? fromStd(*route) : QString("\u2026"))));
    statsLine_->setText(QString("%1 fps \u00B7 %2 Mbps")
                            .arg(client_->fps())
                            .arg(QString::asprintf("%.1f", client_->megabitsPerSecond())));
    soundToggle_->setChecked(client_->soundOn());
}

// Window life.

void ViewerWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (started_) return;
    started_ = true;
    // After the first paint: reading the keyring may take a moment.
    QTimer::singleShot(0, this, [this] {
        client_->loadIdentity();
        client_->startBrowsing();
    });
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    client_->disconnectTapped();
    QMainWindow::closeEvent(event);
}

}  // namespace dunmere
