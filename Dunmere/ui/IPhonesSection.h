#pragma once

#include "Dunmere/HostApi.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

class QFrame;
class QVBoxLayout;
class QWidget;

namespace dunmere {

class HostView;

// "Your iPhones": one row per paired device in the trust store's order, each with its status, "Access…" and
// "Remove", then the two pairing buttons while nothing is pending. "Access…" opens the device's popover of
// permission switches; at most one is open, for the device accessFor names.
class IPhonesSection : public QWidget {
    Q_OBJECT
public:
    explicit IPhonesSection(HostView& view, QWidget* parent = nullptr);

    // The device id whose access popover is open.
    const std::optional<std::string>& accessFor() const { return accessFor_; }
    QWidget* accessPopover() const { return popover_; }
    void openAccess(const kelderin::TrustedDevice& device);

    // Shows a help code for someone else's phone: a fresh code, then the guest flag, then the log line.
    static void letSomeoneHelp(HostApi& host);

private:
    void rebuild();
    void syncPopover();
    // Sizes the popover to its wrapped contents at its fixed width.
    void fitPopover();

    HostView& view_;
    HostApi& host_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* buttons_ = nullptr;
    std::optional<std::string> accessFor_;
    // The row's copy of the device whose popover is open: shown once the device is gone from the list.
    std::optional<kelderin::TrustedDevice> accessDevice_;
    QPointer<QFrame> popover_;
};

}  // namespace dunmere
