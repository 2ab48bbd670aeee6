#pragma once

#include "Dunmere/HostApi.h"

#include <QDialog>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace platform {
class Workspace;
}

namespace dunmere {

// The two texts being typed in the sheet. They belong to the window, so leaving the sheet keeps them for its
// next opening; the token is emptied by every "Save".
struct AdvancedDrafts {
    QString ipv6;
    QString token;
};

// "Advanced": how a phone reaches this computer (routes, the direct-route set-up with its IPv6 override and
// stable hostname), this computer's id and key storage, and the whole activity log. Built afresh at each opening,
// so its disclosure groups start collapsed; it follows the host live while open.
//
// Two readings cost more than a redraw here (the detected IPv6 runs a system command, the token check is a
// keyring round trip that may raise an unlock prompt), so they are taken when the sheet opens and when
// "Set up a direct route" opens, and the token check again after "Save".
class AdvancedSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int width = 520;
    static constexpr int height = 560;

    AdvancedSheet(HostApi& host, AdvancedDrafts& drafts, std::unique_ptr<platform::Workspace> workspace,
                  QWidget* parent = nullptr);
    ~AdvancedSheet() override;

private:
    QWidget* makeHeader();
    QWidget* makeRoutes(QWidget* parent);
    QWidget* makeRouterSection(QWidget* parent);
    QWidget* makeIPv6Settings(QWidget* parent);
    QWidget* makeRendezvousPicker(QWidget* parent);
    QWidget* makeDynamicDNSSettings(QWidget* parent);
    QWidget* makeDetails(QWidget* parent);

    void readProbes();
    void refresh();
    void refreshSaveButtons();
    void showLog();
    void saveIPv6();
    void useDetectedIPv6();
    void saveDynamicDNS();

    HostApi& host_;
    AdvancedDrafts& drafts_;
    std::unique_ptr<platform::Workspace> workspace_;
    std::optional<std::string> detected_;
    bool tokenStored_ = false;

    QLabel* connected_ = nullptr;
    QLabel* connectedSymbol_ = nullptr;
    QWidget* connectedRow_ = nullptr;
    std::map<HostApi::Route, QWidget*> routeRows_;
    QWidget* routerSection_ = nullptr;
    QLabel* listening_ = nullptr;
    QLabel* mapping_ = nullptr;
    QLabel* publicAddress_ = nullptr;
    QLabel* detectedValue_ = nullptr;
    QLabel* ipv6Help_ = nullptr;
    QLineEdit* ipv6Field_ = nullptr;
    QPushButton* ipv6Save_ = nullptr;
    QPushButton* ipv6Auto_ = nullptr;
    QLabel* override_ = nullptr;
    QLabel* ipv6Error_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLabel* rendezvousStatus_ = nullptr;
    QWidget* dynamicDNS_ = nullptr;
    QLineEdit* domainField_ = nullptr;
    QLineEdit* tokenField_ = nullptr;
    QPushButton* ddnsSave_ = nullptr;
    QLabel* ddnsStatus_ = nullptr;
    QLabel* deviceID_ = nullptr;
    QLabel* keyStorage_ = nullptr;
    QVBoxLayout* logLines_ = nullptr;
};

}  // namespace dunmere
