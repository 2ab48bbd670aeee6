#pragma once

#include "Dunmere/HostApi.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Workspace/Workspace.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace dunmere {

// The files panel: what is being sent or received now, "Send a file to iPhone…", "Open received files" and
// the history of past transfers. A view over the host and its file desk, redrawn on their signals.
class HostFilesPanel : public QWidget {
    Q_OBJECT
public:
    // Asks the user for files to send; empty when cancelled.
    using FileChooser = std::function<std::vector<std::filesystem::path>(QWidget* parent)>;

    // queue: where the history's dates are refreshed each minute while the history is open.
    HostFilesPanel(HostApi& host, std::unique_ptr<platform::Workspace> workspace,
                   const kelderin::Clock& clock = kelderin::Clock::system(),
                   kelderin::Queue& queue = kelderin::Queue::main(), QWidget* parent = nullptr);
    ~HostFilesPanel() override;

    void setFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
    // A modal dialog for several existing files with the accept button "Send".
    static std::vector<std::filesystem::path> chooseWithDialog(QWidget* parent);

    void sendFiles();
    void openReceivedFiles();

private:
    struct LiveRow {
        QWidget* widget = nullptr;
        QLabel* detail = nullptr;
        QProgressBar* bar = nullptr;
    };

    void refreshHeader();
    void refreshTransfers();
    void refreshHistory();
    // Rewrites the history rows' dates ("just now", "5 min ago") and, while the history is open, comes back
    // in a minute.
    void refreshDates();

    HostApi& host_;
    kelderin::FileDesk& files_;
    std::unique_ptr<platform::Workspace> workspace_;
    const kelderin::Clock& clock_;
    kelderin::Queue& queue_;
    std::shared_ptr<kelderin::QueueTimer> datesTimer_;
    FileChooser chooser_ = &HostFilesPanel::chooseWithDialog;

    QPushButton* send_ = nullptr;
    QWidget* preparing_ = nullptr;
    QLabel* preparingText_ = nullptr;
    QLabel* error_ = nullptr;
    QVBoxLayout* live_ = nullptr;
    std::map<kelderin::UUID, LiveRow> liveRows_;
    QWidget* history_ = nullptr;
    QToolButton* historyToggle_ = nullptr;
    QWidget* historyList_ = nullptr;
    QVBoxLayout* historyRows_ = nullptr;
    // Held while the panel redraws on the desk's changes.
    std::shared_ptr<const void> filesListening_;
};

}  // namespace dunmere
