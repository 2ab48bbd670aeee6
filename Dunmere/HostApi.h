#pragma once

// moc cannot parse the C++20 standard headers these pull in; it needs none of their types.
#ifndef Q_MOC_RUN
#include "Kelderin/base/UUID.h"
#include "Kelderin/protocol/ConnectionState.h"
#include "Kelderin/protocol/Permissions.h"
#include "Kelderin/routes/RendezvousMode.h"
#include "Kelderin/security/PairingInvite.h"
#include "Kelderin/security/TrustedDevice.h"
#endif

#include <QObject>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelderin {
class FileDesk;
}

namespace dunmere {

// What the host's window, tray and settings read and call of the host service. Every published member has
// one change signal, emitted after the value changed and only when it really changed. Used on the main thread.
// HostService is the real one; FakeHost lets the interface be built and tested without a running host.
class HostApi : public QObject {
    Q_OBJECT
public:
    // How the authorized phone reached this computer; the raw value is the text shown and logged.
    enum class Route { wifi, direct, relay };

    // A pairing waiting for Allow or Deny.
    struct ApprovalRequest {
        std::string deviceID;    // "?" when unknown
        std::string deviceName;  // at most 40 characters
        std::string code;        // the six-digit verification code shown on both devices
        friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
    };

    // An incoming file waiting for the user's answer. `reply` clears the published offer, then answers the
    // file desk (true saves, false refuses).
    struct FileOffer {
        kelderin::UUID id;
        std::string name;
        std::int64_t size = 0;
        std::function<void(bool)> reply;
    };

    using QObject::QObject;
    ~HostApi() override = default;

    // Session.
    virtual kelderin::ConnectionState state() const = 0;
    virtual bool authorized() const = 0;
    virtual std::optional<std::string> peerName() const = 0;
    virtual std::optional<std::string> peerID() const = 0;
    virtual std::optional<Route> peerRoute() const = 0;
    virtual kelderin::Permissions peerAllowed() const = 0;
    virtual bool controlling() const = 0;
    virtual bool streaming() const = 0;
    virtual bool listening() const = 0;

    // Pairing and devices.
    virtual const std::vector<kelderin::TrustedDevice>& trusted() const = 0;
    virtual const std::optional<kelderin::PairingInvite>& invite() const = 0;
    virtual const std::optional<ApprovalRequest>& approval() const = 0;
    virtual bool guestPairing() const = 0;
    virtual void setGuestPairing(bool guest) = 0;

    // Files.
    virtual const std::optional<FileOffer>& fileOffer() const = 0;
    virtual const std::optional<std::filesystem::path>& lastReceivedFile() const = 0;
    virtual kelderin::FileDesk& files() = 0;

    // The activity log: at most 50 lines, oldest first.
    virtual const std::vector<std::string>& log() const = 0;

    // This computer.
    virtual const std::string& deviceID() const = 0;
    virtual bool hardwareKey() const = 0;
    virtual std::optional<bool> wakeForNetwork() const = 0;

    // Settings: writing one saves it and does its work.
    virtual bool remoteEnabled() const = 0;
    virtual void setRemoteEnabled(bool on) = 0;
    virtual bool relayEnabled() const = 0;
    virtual void setRelayEnabled(bool on) = 0;
    // Whether this deployment names a relay at all: without one, the relay setting has nothing to use.
    virtual bool relaySetUp() const = 0;
    virtual bool keepAwake() const = 0;
    virtual void setKeepAwake(bool on) = 0;
    virtual bool stayAvailable() const = 0;
    virtual void setStayAvailable(bool on) = 0;
    virtual kelderin::RendezvousMode rendezvousMode() const = 0;
    virtual void setRendezvousMode(kelderin::RendezvousMode mode) = 0;
    // Edited freely by the interface; saved only by setDynamicDNS.
    virtual const std::string& ddnsDomain() const = 0;
    virtual void setDdnsDomain(std::string domain) = 0;

    // Remote access.
    virtual std::uint16_t remotePort() const = 0;
    virtual bool remoteListening() const = 0;
    virtual const std::optional<std::string>& remoteAddress() const = 0;
    virtual const std::string& routerMapping() const = 0;
    virtual const std::string& ddnsStatus() const = 0;
    virtual const std::string& rendezvousStatus() const = 0;
    virtual const std::optional<std::string>& manualIPv6() const = 0;
    virtual const std::optional<std::string>& manualIPv6Error() const = 0;

    // Operations.
    virtual void start() = 0;
    virtual void log(const std::string& text) = 0;
    virtual void showPairingCode() = 0;
    virtual void expirePairingCode() = 0;
    // The interface's cancel: closes the gate and withdraws the code on show.
    virtual void cancelPairingCode() = 0;
    virtual void approvePairing() = 0;
    virtual void denyPairing() = 0;
    virtual void setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) = 0;
    virtual void removeDevice(const kelderin::TrustedDevice& device) = 0;
    virtual void setDynamicDNS(const std::string& domain, const std::string& token) = 0;
    virtual bool hasDynamicDNSToken() = 0;
    virtual void setManualIPv6(const std::string& text) = 0;
    // Why setManualIPv6 refused an entry, with this computer's remote port.
    static std::string manualIPv6Refusal(std::uint16_t port) {
        return "Enter a global IPv6 like [2600:\u2026]:" + std::to_string(port) + " (or leave blank to auto-detect).";
    }
    // Closes the connection in session (if any) with that reason, e.g. "ended on Mac".
    virtual void closePeer(const std::string& reason) = 0;
    // Reads the wake-for-network setting again (when the app becomes active).
    virtual void refreshWakeForNetwork() = 0;
    virtual std::optional<std::string> detectGlobalIPv6() = 0;

Q_SIGNALS:
    void stateChanged();
    void authorizedChanged();
    void peerNameChanged();
    void peerIDChanged();
    void peerRouteChanged();
    void peerAllowedChanged();
    void controllingChanged();
    void streamingChanged();
    void listeningChanged();
    void trustedChanged();
    void inviteChanged();
    void approvalChanged();
    void guestPairingChanged();
    void fileOfferChanged();
    void lastReceivedFileChanged();
    void logChanged();
    void deviceIDChanged();
    void hardwareKeyChanged();
    void wakeForNetworkChanged();
    void remoteEnabledChanged();
    void relayEnabledChanged();
    void keepAwakeChanged();
    void stayAvailableChanged();
    void rendezvousModeChanged();
    void ddnsDomainChanged();
    void remoteListeningChanged();
    void remoteAddressChanged();
    void routerMappingChanged();
    void ddnsStatusChanged();
    void rendezvousStatusChanged();
    void manualIPv6Changed();
    void manualIPv6ErrorChanged();
};

constexpr auto rawValues(HostApi::Route*) {
    return std::array{
        std::pair{HostApi::Route::wifi, std::string_view("Home Wi-Fi")},
        std::pair{HostApi::Route::direct, std::string_view("Direct internet")},
        std::pair{HostApi::Route::relay, std::string_view("Pontreve")},
    };
}

}  // namespace dunmere
