#include "Dunmere/ui/HostFilesPanel.h"

#include "Dunmere/ui/ElidedLabel.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/shared/SectionParts.h"
#include "Dunmere/ui/SectionRules.h"
#include "Dunmere/ui/Symbols.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/channels/FileDescriptor.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace dunmere {

using namespace SectionParts;
namespace fs = std::filesystem;
using Kind = kelderin::TransferProgress::State::Kind;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol, colour).pixmap(18, 18));
    setSymbol(label, symbol);
    return label;
}

}  // namespace

HostFilesPanel::HostFilesPanel(HostApi& host, std::unique_ptr<platform::Workspace> workspace,
                               const kelderin::Clock& clock, kelderin::Queue& queue, QWidget* parent)
    : QWidget(parent),
      host_(host),
      files_(host.files()),
      workspace_(std::move(workspace)),
      clock_(clock),
      queue_(queue) {
    setObjectName(ObjectNames::filesPanel);
    // Never squeezed below what it needs: the page scrolls instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* column = nullptr;
    outer->addWidget(card(this, 8, 12, &column));
    QWidget* inside = column->parentWidget();

    auto* header = new QHBoxLayout;
    header->addWidget(headline("Files", inside));
    header->addStretch(1);
    auto* open = new QPushButton("Open received files", inside);
    open->setObjectName(ObjectNames::openReceivedFiles);
    connect(open, &QPushButton::clicked, this, &HostFilesPanel::openReceivedFiles);
    send_ = new QPushButton("Send a file to iPhone\u2026", inside);
    send_->setObjectName(ObjectNames::sendFileToIPhone);
    connect(send_, &QPushButton::clicked, this, &HostFilesPanel::sendFiles);
    header->addWidget(open);
    header->addWidget(send_);
    column->addLayout(header);

    preparing_ = new QWidget(inside);
    preparing_->setObjectName(ObjectNames::filesPreparing);
    auto* preparingLine = new QHBoxLayout(preparing_);
    preparingLine->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(preparing_);
    spinner->setRange(0, 0);
    spinner->setFixedSize(40, 8);
    spinner->setTextVisible(false);
    preparingLine->addWidget(spinner);
    preparingText_ = caption({}, preparing_);
    preparingLine->addWidget(preparingText_, 1);
    column->addWidget(preparing_);

    error_ = caption({}, inside);
    error_->setObjectName(ObjectNames::filesError);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xFF, 0x3B, 0x30));
    error_->setPalette(red);
    error_->setForegroundRole(QPalette::WindowText);
    column->addWidget(error_);

    live_ = new QVBoxLayout;
    live_->setSpacing(8);
    column->addLayout(live_);

    history_ = new QWidget(inside);
    auto* historyColumn = new QVBoxLayout(history_);
    historyColumn->setContentsMargins(0, 0, 0, 0);
    historyToggle_ = new QToolButton(history_);
    historyToggle_->setObjectName(ObjectNames::historyToggle);
    historyToggle_->setCheckable(true);
    historyToggle_->setChecked(false);
    historyToggle_->setAutoRaise(true);
    historyToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    historyToggle_->setArrowType(Qt::RightArrow);
    historyColumn->addWidget(historyToggle_);
    historyList_ = new QWidget(history_);
    historyList_->setObjectName(ObjectNames::historyList);
    auto* listColumn = new QVBoxLayout(historyList_);
    listColumn->setContentsMargins(0, 4, 0, 0);
    listColumn->setSpacing(6);
    historyRows_ = new QVBoxLayout;
    historyRows_->setSpacing(6);
    listColumn->addLayout(historyRows_);
    auto* clear = new QPushButton("Clear history", historyList_);
    clear->setObjectName(ObjectNames::clearHistory);
    clear->setFlat(true);
    connect(clear, &QPushButton::clicked, this, [this] { files_.clearHistory(); });
    listColumn->addWidget(clear, 0, Qt::AlignLeft);
    historyList_->setVisible(false);
    historyColumn->addWidget(historyList_);
    connect(historyToggle_, &QToolButton::toggled, this, [this](bool open) {
        historyToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        historyList_->setVisible(open);
        refreshDates();
    });
    column->addWidget(history_);

    connect(&host_, &HostApi::authorizedChanged, this, &HostFilesPanel::refreshHeader);
    filesListening_ = files_.listen([this](kelderin::FileDesk::Change change) {
        switch (change) {
        case kelderin::FileDesk::Change::transfers: return refreshTransfers();
        case kelderin::FileDesk::Change::preparing:
        case kelderin::FileDesk::Change::lastError: return refreshHeader();
        case kelderin::FileDesk::Change::history: return refreshHistory();
        }
    });
    refreshHeader();
    refreshTransfers();
    refreshHistory();
}

HostFilesPanel::~HostFilesPanel() {
    if (datesTimer_) datesTimer_->cancel();
}

std::vector<fs::path> HostFilesPanel::chooseWithDialog(QWidget* parent) {
    QFileDialog dialog(parent, "Send a file to iPhone");
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, "Send");
    std::vector<fs::path> chosen;
    if (dialog.exec() != QDialog::Accepted) return chosen;
    for (const QString& file : dialog.selectedFiles()) chosen.emplace_back(file.toStdString());
    return chosen;
}

void HostFilesPanel::sendFiles() {
    const std::vector<fs::path> chosen = chooser_(this);
    for (const fs::path& file : chosen) {
        // Checked file by file: the phone may have gone, or lost the files permission, while the dialog was open.
        if (SectionRules::maySendFiles(host_.authorized(), host_.peerAllowed())) files_.sendFile(file);
    }
}

void HostFilesPanel::openReceivedFiles() {
    kelderin::createPrivateFolders(files_.folder());
    if (const auto& last = host_.lastReceivedFile()) workspace_->reveal(*last);
    else workspace_->openFolder(files_.folder());
}

void HostFilesPanel::refreshHeader() {
    send_->setEnabled(!files_.preparing() && host_.authorized());
    preparing_->setVisible(files_.preparing().has_value());
    if (files_.preparing()) preparingText_->setText(text(SectionRules::preparingText(*files_.preparing())));
    error_->setVisible(files_.lastError().has_value());
    error_->setText(files_.lastError() ? text(*files_.lastError()) : QString());
}

void HostFilesPanel::refreshTransfers() {
    std::vector<const kelderin::TransferProgress*> shown;
    for (const auto& row : files_.transfers()) {
        if (row.state.kind == Kind::waiting || row.state.kind == Kind::sending) shown.push_back(&row);
    }
    // Rows that finished leave; the others are updated in place.
    for (auto it = liveRows_.begin(); it != liveRows_.end();) {
        const bool stays = std::any_of(shown.begin(), shown.end(), [&](auto* row) { return row->id == it->first; });
        if (stays) {
            ++it;
            continue;
        }
        live_->removeWidget(it->second.widget);
        retire(it->second.widget);
        it = liveRows_.erase(it);
    }
    int index = 0;
    for (const kelderin::TransferProgress* row : shown) {
        auto found = liveRows_.find(row->id);
        if (found == liveRows_.end()) {
            LiveRow made;
            made.widget = new QWidget(live_->parentWidget());
            made.widget->setObjectName(QString(ObjectNames::transferRowPrefix) + text(row->id.text()));
            auto* rowColumn = new QVBoxLayout(made.widget);
            rowColumn->setContentsMargins(0, 0, 0, 0);
            rowColumn->setSpacing(2);
            auto* line = new QHBoxLayout;
            const char* symbol = row->outgoing ? "arrow.up.circle" : "arrow.down.circle";
            line->addWidget(symbolLabel(symbol, paletteColour(HostPage::Colour::accent), made.widget));
            auto* name = new ElidedLabel(text(row->name), made.widget);
            name->setObjectName("name");
            line->addWidget(name, 1);
            made.detail = caption({}, made.widget);
            made.detail->setObjectName("detail");
            made.detail->setWordWrap(false);
            line->addWidget(made.detail);
            auto* cancel = new QToolButton(made.widget);
            cancel->setObjectName("cancel");
            cancel->setAutoRaise(true);
            cancel->setIcon(symbolIcon("xmark.circle"));
            cancel->setToolTip("Cancel");
            cancel->setAccessibleName("Cancel");
            setSymbol(cancel, "xmark.circle");
            const kelderin::UUID id = row->id;
            connect(cancel, &QToolButton::clicked, this, [this, id] { files_.cancel(id); });
            line->addWidget(cancel);
            rowColumn->addLayout(line);
            made.bar = new QProgressBar(made.widget);
            made.bar->setObjectName("bar");
            made.bar->setRange(0, 1000);
            made.bar->setTextVisible(false);
            made.bar->setFixedHeight(6);
            rowColumn->addWidget(made.bar);
            found = liveRows_.emplace(row->id, made).first;
        }
        LiveRow& live = found->second;
        live_->removeWidget(live.widget);
        live_->insertWidget(index++, live.widget);
        live.detail->setText(text(row->detail()));
        live.bar->setVisible(row->state.kind == Kind::sending);
        live.bar->setValue(static_cast<int>(row->fraction() * 1000));
    }
}

void HostFilesPanel::refreshHistory() {
    const auto& history = files_.history();
    history_->setVisible(!history.empty());
    historyToggle_->setText(text(SectionRules::historyTitle(history.size())));
    while (QLayoutItem* item = historyRows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) retire(widget);
        delete item;
    }
    const std::size_t shown = std::min(history.size(), SectionRules::historyRowsShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const kelderin::FileDesk::HistoryEntry& entry = history[i];
        auto* row = new QWidget(historyList_);
        row->setObjectName(ObjectNames::historyRow);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        if (entry.ok) {
            line->addWidget(symbolLabel(entry.outgoing ? "arrow.up.circle" : "arrow.down.circle",
                                        paletteColour(HostPage::Colour::accent), row));
        } else {
            line->addWidget(symbolLabel("exclamationmark.circle", paletteColour(HostPage::Colour::problem), row));
        }
        auto* name = new ElidedLabel(text(entry.name), row);
        name->setObjectName("name");
        line->addWidget(name, 1);
        auto* note = caption({}, row);
        note->setObjectName("note");
        note->setWordWrap(false);
        line->addWidget(note);
        std::error_code ignored;
        if (entry.path && fs::exists(*entry.path, ignored)) {
            auto* reveal = new QToolButton(row);
            reveal->setObjectName("reveal");
            reveal->setAutoRaise(true);
            reveal->setIcon(symbolIcon("magnifyingglass"));
            reveal->setToolTip("Show in folder");
            reveal->setAccessibleName("Show in folder");
            setSymbol(reveal, "magnifyingglass");
            const fs::path path = *entry.path;
            connect(reveal, &QToolButton::clicked, this, [this, path] { workspace_->reveal(path); });
            line->addWidget(reveal);
        }
        historyRows_->addWidget(row);
    }
    refreshDates();
}

void HostFilesPanel::refreshDates() {
    if (datesTimer_) datesTimer_->cancel();
    datesTimer_.reset();
    const auto& history = files_.history();
    const kelderin::Date now = kelderin::Date::now(clock_);
    for (int i = 0; i < historyRows_->count() && static_cast<std::size_t>(i) < history.size(); ++i) {
        const kelderin::FileDesk::HistoryEntry& entry = history[static_cast<std::size_t>(i)];
        if (auto* note = historyRows_->itemAt(i)->widget()->findChild<QLabel*>("note")) {
            note->setText(text(entry.note + " \u00b7 " + SectionRules::relativeDate(entry.date, now)));
        }
    }
    if (historyToggle_->isChecked() && !history.empty()) {
        datesTimer_ = queue_.postAfter(60.0, [this] { refreshDates(); });
    }
}

}  // namespace dunmere
