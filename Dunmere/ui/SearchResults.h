#pragma once

#include "Dunmere/ui/SettingsSearch.h"
#include "Platform/Workspace/Workspace.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace dunmere {

class HostView;

// The search field's results in place of the page: the matching actions, each a row that does its job with
// one click, or the no-match line. Rebuilt from the current state on every change while a query shows.
class SearchResults : public QWidget {
    Q_OBJECT
public:
    SearchResults(HostView& view, std::unique_ptr<platform::Workspace> workspace, QWidget* parent = nullptr);
    ~SearchResults() override;

    // What the catalogue reads, now.
    SettingsSearch::State state() const;
    // Runs one item as a click on its row does.
    void run(const SettingsSearch::Item& item);

private:
    void rebuild();

    HostView& view_;
    std::unique_ptr<platform::Workspace> workspace_;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace dunmere
