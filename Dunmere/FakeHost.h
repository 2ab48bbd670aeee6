#pragma once

#include "Dunmere/HostApi.h"

#include <memory>

namespace dunmere {

// A host the interface can be built and tested against: every published member is set by the test (each
// setter signals only on a real change), and every operation is recorded in `calls` by name. Settings setters
// and log behave as the interface expects (stored, signalled, log capped at 50 lines), and setManualIPv6
// accepts or refuses an entry as the host does.
class FakeHost final : public HostApi {
    Q_OBJECT
public:
    // files: the folder the fake file desk keeps its history in.
    explicit FakeHost(std::filesystem::path filesFolder, QObject* parent = nullptr);
    ~FakeHost() override;

    std::vector<std::string> calls;
    std::vector<std::string> logged;  // texts passed to log, unformatted
    // What hasDynamicDNSToken and detectGlobalIPv6 answer, and what refreshWakeForNetwork reads.
    bool dynamicDNSTokenStored = false;
    std::optional<std::string> globalIPv6;
    std::optional<bool> wakeForNetworkReading;
    // What relaySetUp answers.
    bool relayIsSetUp = true;
    // How often each was asked: both cost the real host a round trip.
    int tokenChecks = 0;
    int ipv6Detections = 0;
    // When set, expirePairingCode withdraws the invite as the host does: only at or after its expiry.
    const kelderin::Clock* clock = nullptr;

    // Whether setPermission stores the change (a real host may fail to save it and keep the old set).
    bool storesPermissions = true;

#define OSTREL_FAKE_MEMBER(Type, name, Setter)                                       \
public:                                                                              \
    void Setter(Type value) { change(name##_, std::move(value), &HostApi::name##Changed); } \
                                                                                     \
private:                                                                             \
    Type name##_

    OSTREL_FAKE_MEMBER(kelderin::ConnectionState, state, setState) = kelderin::ConnectionState::idle;
    OSTREL_FAKE_MEMBER(bool, authorized, setAuthorized) = false;
    OSTREL_FAKE_MEMBER(std::optional<std::string>, peerName, setPeerName);
    OSTREL_FAKE_MEMBER(std::optional<std::string>, peerID, setPeerID);
    OSTREL_FAKE_MEMBER(std::optional<Route>, peerRoute, setPeerRoute);
    OSTREL_FAKE_MEMBER(kelderin::Permissions, peerAllowed, setPeerAllowed);
    OSTREL_FAKE_MEMBER(bool, controlling, setControlling) = false;
    OSTREL_FAKE_MEMBER(bool, streaming, setStreaming) = false;
    OSTREL_FAKE_MEMBER(bool, listening, setListening) = false;
    OSTREL_FAKE_MEMBER(std::vector<kelderin::TrustedDevice>, trusted, setTrusted);
    OSTREL_FAKE_MEMBER(std::optional<kelderin::PairingInvite>, invite, setInvite);
    OSTREL_FAKE_MEMBER(std::optional<ApprovalRequest>, approval, setApproval);
    OSTREL_FAKE_MEMBER(std::optional<std::filesystem::path>, lastReceivedFile, setLastReceivedFile);
    OSTREL_FAKE_MEMBER(std::vector<std::string>, log, setLog);
    OSTREL_FAKE_MEMBER(std::string, deviceID, setDeviceID) = "\u2026";
    OSTREL_FAKE_MEMBER(bool, hardwareKey, setHardwareKey) = false;
    OSTREL_FAKE_MEMBER(std::optional<bool>, wakeForNetwork, setWakeForNetwork);
    OSTREL_FAKE_MEMBER(bool, remoteListening, setRemoteListening) = false;
    OSTREL_FAKE_MEMBER(std::optional<std::string>, remoteAddress, setRemoteAddress);
    OSTREL_FAKE_MEMBER(std::string, routerMapping, setRouterMapping) = "Off";
    OSTREL_FAKE_MEMBER(std::string, ddnsStatus, setDdnsStatus) = "Dynamic DNS off";
    OSTREL_FAKE_MEMBER(std::string, rendezvousStatus, setRendezvousStatus) = "Cloud rendezvous off";
    OSTREL_FAKE_MEMBER(std::optional<std::string>, manualIPv6, setManualIPv6Value);
    OSTREL_FAKE_MEMBER(std::optional<std::string>, manualIPv6Error, setManualIPv6Error);
#undef OSTREL_FAKE_MEMBER

public:
    // Fixed for the life of a real host: no signal.
    void setRemotePort(std::uint16_t port) { remotePort_ = port; }
    // A file offer has no equality (its reply is a function): setting one always signals.
    void setFileOffer(std::optional<FileOffer> offer);

    kelderin::ConnectionState state() const override { return state_; }
    bool authorized() const override { return authorized_; }
    std::optional<std::string> peerName() const override { return peerName_; }
    std::optional<std::string> peerID() const override { return peerID_; }
    std::optional<Route> peerRoute() const override { return peerRoute_; }
    kelderin::Permissions peerAllowed() const override { return peerAllowed_; }
    bool controlling() const override { return controlling_; }
    bool streaming() const override { return streaming_; }
    bool listening() const override { return listening_; }
    const std::vector<kelderin::TrustedDevice>& trusted() const override { return trusted_; }
    const std::optional<kelderin::PairingInvite>& invite() const override { return invite_; }
    const std::optional<ApprovalRequest>& approval() const override { return approval_; }
    bool guestPairing() const override { return guestPairing_; }
    void setGuestPairing(bool guest) override { change(guestPairing_, guest, &HostApi::guestPairingChanged); }
    const std::optional<FileOffer>& fileOffer() const override { return fileOffer_; }
    const std::optional<std::filesystem::path>& lastReceivedFile() const override { return lastReceivedFile_; }
    kelderin::FileDesk& files() override { return *files_; }
    const std::vector<std::string>& log() const override { return log_; }
    const std::string& deviceID() const override { return deviceID_; }
    bool hardwareKey() const override { return hardwareKey_; }
    std::optional<bool> wakeForNetwork() const override { return wakeForNetwork_; }
    bool remoteEnabled() const override { return remoteEnabled_; }
    void setRemoteEnabled(bool on) override { change(remoteEnabled_, on, &HostApi::remoteEnabledChanged); }
    bool relayEnabled() const override { return relayEnabled_; }
    bool relaySetUp() const override { return relayIsSetUp; }
    void setRelayEnabled(bool on) override { change(relayEnabled_, on, &HostApi::relayEnabledChanged); }
    bool keepAwake() const override { return keepAwake_; }
    void setKeepAwake(bool on) override { change(keepAwake_, on, &HostApi::keepAwakeChanged); }
    bool stayAvailable() const override { return stayAvailable_; }
    void setStayAvailable(bool on) override { change(stayAvailable_, on, &HostApi::stayAvailableChanged); }
    kelderin::RendezvousMode rendezvousMode() const override { return rendezvousMode_; }
    void setRendezvousMode(kelderin::RendezvousMode mode) override {
        change(rendezvousMode_, mode, &HostApi::rendezvousModeChanged);
    }
    const std::string& ddnsDomain() const override { return ddnsDomain_; }
    void setDdnsDomain(std::string domain) override {
        change(ddnsDomain_, std::move(domain), &HostApi::ddnsDomainChanged);
    }
    std::uint16_t remotePort() const override { return remotePort_; }
    bool remoteListening() const override { return remoteListening_; }
    const std::optional<std::string>& remoteAddress() const override { return remoteAddress_; }
    const std::string& routerMapping() const override { return routerMapping_; }
    const std::string& ddnsStatus() const override { return ddnsStatus_; }
    const std::string& rendezvousStatus() const override { return rendezvousStatus_; }
    const std::optional<std::string>& manualIPv6() const override { return manualIPv6_; }
    const std::optional<std::string>& manualIPv6Error() const override { return manualIPv6Error_; }

    void start() override { calls.push_back("start"); }
    void log(const std::string& text) override;
    void showPairingCode() override { calls.push_back("showPairingCode"); }
    void expirePairingCode() override;
    void cancelPairingCode() override;
    void approvePairing() override { calls.push_back("approvePairing"); }
    void denyPairing() override { calls.push_back("denyPairing"); }
    void setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) override;
    void removeDevice(const kelderin::TrustedDevice& device) override;
    void setDynamicDNS(const std::string& domain, const std::string& token) override;
    bool hasDynamicDNSToken() override {
        ++tokenChecks;
        return dynamicDNSTokenStored;
    }
    // Accepts or refuses the entry as the host does.
    void setManualIPv6(const std::string& text) override;
    void closePeer(const std::string& reason) override { calls.push_back("closePeer " + reason); }
    void refreshWakeForNetwork() override { setWakeForNetwork(wakeForNetworkReading); }
    std::optional<std::string> detectGlobalIPv6() override {
        ++ipv6Detections;
        return globalIPv6;
    }

private:
    template <typename T, typename Signal>
    void change(T& field, T value, Signal signal) {
        if (field == value) return;
        field = std::move(value);
        Q_EMIT(this->*signal)();
    }

    bool guestPairing_ = false;
    bool remoteEnabled_ = true;
    bool relayEnabled_ = true;
    bool keepAwake_ = true;
    bool stayAvailable_ = false;
    kelderin::RendezvousMode rendezvousMode_ = kelderin::RendezvousMode::duckDNS;
    std::string ddnsDomain_;
    std::optional<FileOffer> fileOffer_;
    std::uint16_t remotePort_ = 20000;
    std::unique_ptr<kelderin::FileDesk> files_;
};

}  // namespace dunmere
