#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/AdvancedSheet.h"
#include "Dunmere/ui/HostPage.h"
#include "Kelderin/base/Clock.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QDialog>
#include <QMessageBox>

class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace dunmere {

class PermissionLoop;

// The main window's page: a navigation rail beside one scrolling column of the host's sections, the status
// chips, the Advanced sheet and the confirmation that removes a paired device. Its state starts fresh with
// each window. Sections fill the containers that sectionContainer gives; changes update widgets in place.
class HostView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 561;
    static constexpr int minimumHeight = 420;
    static constexpr int idealHeight = 780;

    // screenCheck and controlCheck: whether this desktop lets the host see and drive the screen.
    // clock: for the greeting's hour.
    HostView(HostApi& host, std::function<bool()> screenCheck, std::function<bool()> controlCheck,
             const kelderin::Clock& clock = kelderin::Clock::system(), QWidget* parent = nullptr);
    ~HostView() override;

    HostApi& host() { return host_; }
    HostPage::Spot spot() const { return spot_; }
    QString query() const;
    bool screenOK() const;
    bool axOK() const;
    HostPage::Facts facts() const;

    // Where a section's widgets go; shown and hidden by the page.
    QWidget* sectionContainer(HostPage::Section section) const { return sections_.at(section); }
    QWidget* searchResultsContainer() const { return results_; }

    void jump(HostPage::Spot spot);
    void showAdvanced();
    QDialog* advancedSheet() const { return sheet_; }
    // Asks to remove the device (none: "this iPhone"); the answer removes it or leaves it.
    void confirmRemoval(std::optional<kelderin::TrustedDevice> device);
    QMessageBox* removeConfirmation() const { return confirmation_; }
    // Reads the two checks again (the app became active, or a permission step asks).
    void refreshPermissions();
    // The app became active: the user may have changed the permissions or the energy setting meanwhile.
    void didBecomeActive();
    // Watches the two checks; the window starts it when shown.
    PermissionLoop& permissionLoop() const { return *permissions_; }
    // Sets the search field's text (empty closes the results).
    void setQuery(const QString& query);

Q_SIGNALS:
    void openViewerRequested();
    // After refreshPermissions read the two checks.
    void permissionsChanged();
    // The search field's text changed.
    void queryChanged();

private:
    QWidget* makeRail();
    QWidget* makeHeader();
    QWidget* makeChips();
    void refresh();

    HostApi& host_;
    const kelderin::Clock& clock_;
    PermissionLoop* permissions_ = nullptr;
    HostPage::Spot spot_ = HostPage::Spot::home;

    QScrollArea* scroll_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* results_ = nullptr;
    QLabel* avatarDot_ = nullptr;
    QLabel* avatar_ = nullptr;
    std::map<HostPage::Spot, QToolButton*> railButtons_;
    std::map<HostPage::Section, QWidget*> sections_;
    std::map<std::string, QWidget*> chips_;
    QPointer<QDialog> sheet_;
    AdvancedDrafts advancedDrafts_;
    QPointer<QMessageBox> confirmation_;
    // Held while the window redraws on the file history.
    std::shared_ptr<const void> filesListening_;
};

}  // namespace dunmere
