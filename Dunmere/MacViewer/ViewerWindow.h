#pragma once

#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

// moc cannot parse the C++20 standard headers these pull in; it needs none of their types.
#ifndef Q_MOC_RUN
#include "Dunmere/ClientService.h"
#endif

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace dunmere {

class MacScreenWidget;

// The "Control another Mac" window: owns one ClientService and shows one of its two faces, the setup form
// (pairing, the paired Macs, adding a Mac) or the stream pane (the other computer's screen under a toolbar).
// It keeps no logic of its own: every control calls the service, and every change of the service re-renders.
class ViewerWindow final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 400;

    explicit ViewerWindow(ClientEnvironment environment, QWidget* parent = nullptr);
    ~ViewerWindow() override;

    ClientService& client() { return *client_; }

    // "Ostrel · <mac>" while signed in to one, else "Control another Mac"; the text as a title bar shows it.
    static QString titleFor(const std::optional<std::string>& connectedMac);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // One row of the paired Macs.
    struct MacRow {
        kelderin::TrustedDevice mac;
        QWidget* row = nullptr;
        QLabel* sight = nullptr;
        QToolButton* connect = nullptr;
        QAction* wifi = nullptr;
    };

    QWidget* buildSetupForm();
    QGroupBox* buildPairingSection();
    QGroupBox* buildPairedSection();
    QGroupBox* buildAddSection();
    QWidget* buildStreamPane();
    void render();
    void renderPairing();
    void renderPaired();
    void renderStream();
    // Makes the rows again when the paired Macs differ from those shown (names, keys, link keys).
    void rebuildRowsIfChanged();
    MacRow makeRow(const kelderin::TrustedDevice& mac);
    void pairTapped();

    std::unique_ptr<ClientService> client_;
    bool started_ = false;

    QStackedWidget* faces_ = nullptr;
    QWidget* setupForm_ = nullptr;
    QWidget* streamPane_ = nullptr;

    QGroupBox* pairingSection_ = nullptr;
    QLabel* pairingPrompt_ = nullptr;
    QLabel* pairingCode_ = nullptr;
    QWidget* lookingRow_ = nullptr;
    QLabel* lookingText_ = nullptr;

    QVBoxLayout* rowsColumn_ = nullptr;
    QLabel* noMacs_ = nullptr;
    QLabel* problem_ = nullptr;
    std::vector<MacRow> rows_;

    QLineEdit* link_ = nullptr;
    QPushButton* pair_ = nullptr;

    MacScreenWidget* screen_ = nullptr;
    QWidget* overlay_ = nullptr;
    QLabel* overlayText_ = nullptr;
    QAction* routeLine_ = nullptr;
    QAction* statsLine_ = nullptr;
    QAction* soundToggle_ = nullptr;
};

}  // namespace dunmere
