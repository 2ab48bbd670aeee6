#pragma once

#include "Dunmere/HostApi.h"
// moc cannot parse the C++20 standard headers these pull in; it needs none of their types.
#ifndef Q_MOC_RUN
#include "Dunmere/HostEnvironment.h"
#include "Dunmere/ClipboardWatcher.h"
#include "Dunmere/host/KeepAwake.h"
#include "Dunmere/host/LineBudget.h"
#include "Dunmere/host/RepeatingTimer.h"
#include "Dunmere/host/SessionJournal.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/protocol/TerminalMessage.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/routes/LinkDelay.h"
#include "Kelderin/security/ArrivalScreen.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/PairingGate.h"
#include "Kelderin/security/RateLimiter.h"
#include "Kelderin/security/SessionPolicy.h"
#include "Kelderin/security/SourceLimiter.h"
#include "Kelderin/security/SourceTally.h"
#include "Kelderin/security/ReplayGuard.h"
#include "Kelderin/security/TrustStore.h"
#endif

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QHostAddress;

namespace kelderin {
class ByteLink;
struct TransferProgress;
}

namespace dunmere {

class ClaudeAlertRelay;

class LocalListener;

// The host's central object: one per process, on the main thread, for the whole run. It owns the local
// listener that makes this computer visible on the local network, the pairing state, the stores of paired
// devices and received files, the power assertions and the activity log the interface shows; its
// collaborators come in through the environment. Building it opens nothing; start does.
class HostService final : public HostApi {
    Q_OBJECT
public:
    // The bounds of the remote port: 20000 to 20000 + 45000.
    static constexpr std::uint16_t remotePortBase = 20000;
    static constexpr std::uint16_t remotePortSpan = 45000;
    static constexpr std::size_t logLimit = 50;
    static constexpr double visibilityCheckDelay = 5.0;
    static constexpr const char* notVisibleText =
        "Not visible on Wi-Fi: start the Avahi service (avahi-daemon) and let mDNS (UDP port 5353) through the "
        "firewall";

    // A Bool the streamer's queues read while the main thread writes it.
    class Flag {
    public:
        explicit Flag(bool value) : v_(value) {}
        bool get() const {
            std::lock_guard lock(lock_);
            return v_;
        }
        void set(bool value) {
            std::lock_guard lock(lock_);
            v_ = value;
        }

    private:
        mutable std::mutex lock_;
        bool v_;
    };

    // The ping bookkeeping of the current stream, shared with the capture queue; a stream start replaces it.
    class Delay {
    public:
        template <typename Work>
        auto with(Work work) {
            std::lock_guard lock(lock_);
            return work(d_);
        }

    private:
        std::mutex lock_;
        kelderin::LinkDelay d_;
    };

    explicit HostService(HostEnvironment environment, QObject* parent = nullptr);
    ~HostService() override;

    // How long an unpaired device may take to send its code, and the user to answer the approval card.
    static constexpr double pairingCodeDeadline = 20.0;
    static constexpr double approvalDeadline = 60.0;
    // A peer's device name is kept to this many user-perceived characters.
    static constexpr std::size_t deviceNameLimit = 40;

    // The remote port stored under "remotePort" when it lies in range; else a fresh one, drawn and stored.
    static std::uint16_t loadRemotePort(platform::Defaults& defaults);
    // A peer's address for the log: "IPv4 a.b.c.d" (also when seen as ::ffff:a.b.c.d on a dual-stack socket),
    // "IPv6 …"; no port.
    static std::string endpointText(const QHostAddress& address);

    // Connections still shaking hands, in a pool for each port (the relay's arrivals count as the remote port's):
    // this many at most in a pool, and this many from one source (on the remote port an IPv4 address or an IPv6
    // /64, on the home network an address); one whose handshake has finished no longer counts. A newcomer beyond
    // either bound always gets a place: it replaces an arrival that is no longer protected (see arrivalGrace)
    // before one that is, among those of the source whose arrivals have lately stalled most often first (see
    // arrivalCosts_), then of the busiest source first (of its own source at the per-source bound), the oldest
    // first.
    static constexpr std::size_t maxArrivals = 64;
    static constexpr std::size_t maxArrivalsPerSource = 4;
    // An arrival is protected while its first byte came less than arrivalGrace ago, or, while nothing came, for
    // silentGrace after it arrived. A phone sends its first frame (a hello or a knock, a few hundred bytes) at
    // once, so it arrives whole with its first byte, or one retransmission later when a segment was lost: about
    // three round trips on a new connection, 1.8 s on a 600 ms mobile link. One that sent a part and stalls or
    // trickles is past this bound. The first byte itself follows the connection at once: only a loaded host's
    // first read lags it, so one that says nothing for long is no phone.
    static constexpr double arrivalGrace = 2.5;
    static constexpr double silentGrace = 0.5;
    // Arrival rates beside the per-source limit of the remote port (30 a minute for an IPv4 address or an IPv6
    // /64). The owner's phone redials the home network about three times a second and knocks from away about
    // every 2.2 s; an address a paired device was authorized from lately skips the aggregate rates, so a flood
    // from others cannot spend them for it.
    // - One IPv4 /24 or IPv6 /48 (what one subscriber or one small site holds): four sources' worth, so a
    //   household of phones passes while the 65,536 /64s of one /48 get two attempts a second between them.
    static constexpr int remoteNetworkLimit = 120;
    static constexpr double remoteNetworkWindow = 60.0;
    // - The whole remote port: far above any household's knocks, low enough that a flood from many networks
    //   costs at most this many handshakes a second. The home network's port has no such rate: there a phone may
    //   come from an address the host has never seen (after a restart, on a new lease), and an overall rate
    //   spent by neighbours would keep it out; the arrival pool and the budget of held sockets bound the cost.
    static constexpr int remoteArrivalLimit = 100;
    static constexpr double arrivalWindow = 1.0;
    // Addresses paired devices were authorized from, newest first.
    static constexpr std::size_t maxFamiliarAddresses = 16;
    // Connections turned away (refused by the limiter, or gone before their handshake completed) are logged
    // as one count at most this often.
    static constexpr double turnedAwayInterval = 60.0;

    // A connection from one of the listeners or from relay parking. `endpoint` is the peer's address of a TCP
    // connection, the source it counts under and, when remote, what the log names; without one a remote
    // arrival is the relay's.
    void acceptConnection(std::shared_ptr<kelderin::ByteLink> link, bool remote, Route route,
                          const QHostAddress* endpoint = nullptr);

    // HostApi.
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
    void setGuestPairing(bool guest) override;
    const std::optional<FileOffer>& fileOffer() const override { return fileOffer_; }
    const std::optional<std::filesystem::path>& lastReceivedFile() const override { return lastReceivedFile_; }
    kelderin::FileDesk& files() override { return *files_; }
    const std::vector<std::string>& log() const override { return log_; }
    const std::string& deviceID() const override { return deviceID_; }
    bool hardwareKey() const override { return hardwareKey_; }
    std::optional<bool> wakeForNetwork() const override { return wakeForNetwork_; }
    bool remoteEnabled() const override { return remoteEnabled_; }
    void setRemoteEnabled(bool on) override;
    bool relayEnabled() const override { return relayEnabled_; }
    bool relaySetUp() const override;
    void setRelayEnabled(bool on) override;
    bool keepAwake() const override { return keepAwake_; }
    void setKeepAwake(bool on) override;
    bool stayAvailable() const override { return stayAvailable_; }
    void setStayAvailable(bool on) override;
    kelderin::RendezvousMode rendezvousMode() const override { return rendezvousMode_; }
    void setRendezvousMode(kelderin::RendezvousMode mode) override;
    const std::string& ddnsDomain() const override { return ddnsDomain_; }
    void setDdnsDomain(std::string domain) override;
    std::uint16_t remotePort() const override { return remotePort_; }
    bool remoteListening() const override { return remoteListening_; }
    const std::optional<std::string>& remoteAddress() const override { return remoteAddress_; }
    const std::string& routerMapping() const override { return routerMapping_; }
    const std::string& ddnsStatus() const override { return ddnsStatus_; }
    const std::string& rendezvousStatus() const override { return rendezvousStatus_; }
    const std::optional<std::string>& manualIPv6() const override { return manualIPv6_; }
    const std::optional<std::string>& manualIPv6Error() const override { return manualIPv6Error_; }

    void start() override;
    void log(const std::string& text) override;
    // A line a peer's request caused: logged within the kind's budget (LineBudget), so that no peer can push
    // everything else out of the log, the journal and every later recap.
    void peerLog(const std::string& kind, const std::string& text);
    // A line a peer's request caused that records what left this computer or changed its screen (a file sent
    // or saved, the curtain on or off): shown within the kind's budget as peerLog does, and always written to
    // the journal, which is the owner's record of the session.
    void recordLog(const std::string& kind, const std::string& text);
    void showPairingCode() override;
    void expirePairingCode() override;
    void cancelPairingCode() override;
    void approvePairing() override;
    void denyPairing() override;
    void setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) override;
    void removeDevice(const kelderin::TrustedDevice& device) override;
    void setDynamicDNS(const std::string& domain, const std::string& token) override;
    bool hasDynamicDNSToken() override;
    void setManualIPv6(const std::string& text) override;
    void closePeer(const std::string& reason) override;
    void refreshWakeForNetwork() override;
    std::optional<std::string> detectGlobalIPv6() override;

    void updateKeepAwake();
    // A pairing request of the connection in session (or waiting for pairing).
    void handlePairRequest(const kelderin::Bytes& proof, const std::string& deviceName,
                           const std::shared_ptr<kelderin::PeerConnection>& connection);

    // Not published: what the rest of the host and its tests read.
    const std::string& hostName() const { return hostName_; }
    bool announced() const { return announced_; }
    std::optional<std::uint16_t> localPort() const;
    const std::optional<kelderin::DeviceIdentity>& identity() const { return identity_; }
    kelderin::PairingGate& gate() { return gate_; }
    kelderin::TrustStore& trust() { return trust_; }
    std::shared_ptr<kelderin::ReplayGuard> replay() const { return replay_; }
    const std::shared_ptr<Flag>& soundWanted() const { return soundWanted_; }
    const std::shared_ptr<Delay>& delay() const { return delay_; }
    InjectorApi& injector() { return *env_.injector; }
    std::int64_t clipboardBaseline() const { return clipboardBaseline_; }
    bool remoteAccessRunning() const { return remoteRunning_; }
    const std::optional<platform::PortMapperApi::Mapping>& lastMapping() const { return lastMapping_; }
    const std::shared_ptr<kelderin::PeerConnection>& peer() const { return peer_; }
    // The connections still shaking hands, oldest first.
    std::vector<std::shared_ptr<kelderin::PeerConnection>> arrivals() const;
    // What each source's arrivals have cost the home network's pool (false) or the remote port's (true) lately.
    const kelderin::SourceTally& arrivalCosts(bool remote) const { return arrivalCosts_[remote]; }
    const std::optional<kelderin::TrustedDevice>& pendingTrust() const { return pendingTrust_; }
    const std::set<std::string>& guestIDs() const { return guestIDs_; }
    std::optional<std::uint32_t> selectedDisplay() const { return selectedDisplay_; }
    int lastMaxPixelWidth() const { return lastMaxPixelWidth_; }
    int streamFPS() const { return streamFPS_; }
    bool streamTenBit() const { return streamTenBit_; }
    // The agent-alert relay: made and started at start when "claudeAlerts" is on, else none.
    ClaudeAlertRelay* claudeRelay() const { return claudeRelay_.get(); }

    // Streaming and remote input.
    static constexpr double pingInterval = 1.0;
    static constexpr double chromeInterval = 1.0;
    static constexpr double pointerInterval = 1.0 / 30;
    static constexpr double controllingSeconds = 2.0;
    // More video frames than this still being written hold the next one back.
    static constexpr int maxVideoBacklog = 2;
    static constexpr int loggedClicks = 8;
    // The streamer's send test: the connection exists, few frames are in flight and the link is not slow.
    static bool canSendVideo(const std::weak_ptr<kelderin::PeerConnection>& connection, Delay& delay,
                             const kelderin::Clock& clock);
    void startStream(int maxPixelWidth, const std::shared_ptr<kelderin::PeerConnection>& connection);
    void stopStream();
    void handleInput(const kelderin::InputEvent& event, const std::shared_ptr<kelderin::PeerConnection>& connection);
    void ignoreInput(const std::string& reason);

    // Message handling.
    static constexpr double healthInterval = 3.0;
    static constexpr int previewEveryTicks = 5;
    static constexpr std::size_t maxNamedControl = 80;
    static constexpr std::size_t maxMenuPath = 4;
    // A clipboard image up to this size is taken without asking.
    static constexpr std::int64_t maxClipboardImage = 20'971'520;
    // Each link starts a browser on this computer: a few a minute, whoever asks.
    static constexpr int linksPerMinute = 4;
    // Each search walks the home folder on a thread of its own: about one a second in a session, with room for
    // a query retyped quickly; the rest are answered with nothing at once.
    static constexpr int searchesPerWindow = 3;
    static constexpr double searchWindow = 3.0;
    // Files of one file system a phone may have asked for and not yet taken; a fetch beyond them is refused, with
    // the reason.
    static constexpr std::size_t maxUnansweredFetches = 4;
    static constexpr const char* unansweredFetchesText = "it has not taken the files it asked for before";
    // The file desk's accept hook: asks the user, one offer at a time; offers that arrive meanwhile wait in turn.
    void offerFile(const kelderin::FileTransfer::Manifest& manifest, std::function<void(bool)> reply);
    // The file desk's received-file hook.
    void onFile(const std::filesystem::path& file, const kelderin::FileTransfer::Manifest& manifest);
    void sendPreview(const std::shared_ptr<kelderin::PeerConnection>& connection);
    std::size_t waitingOffers() const { return waitingOffers_.size(); }
    bool healthRunning() const { return healthTimer_ != nullptr; }
    ClipboardWatcher& clipboard() { return *clipboard_; }

private:
    // Publishes a new value: stores it and signals only when it changed.
    template <typename T, typename Signal>
    void publish(T& field, T value, Signal signal) {
        if (field == value) return;
        field = std::move(value);
        Q_EMIT(this->*signal)();
    }

    using Connection = std::shared_ptr<kelderin::PeerConnection>;
    // The kind of log line for devices turned away after their handshake.
    static constexpr const char* refusedKind = "refused device";

    void startListener();
    void startClaudeRelay();
    // Admission: one peer at a time. Every arrival shakes hands beside the others; only one whose handshake
    // completed takes the session, or challenges the one that holds it.
    struct Arrival {
        Connection connection;
        bool remote = false;
        Route route = Route::wifi;
        std::string endpoint;  // what the log names a remote arrival by
        kelderin::SourceLimiter::Address source{};
        kelderin::SourceLimiter::Address address{};
        double arrivedAt = 0;  // the host's monotonic clock
    };
    bool arrivalAllowed(const kelderin::SourceLimiter::Address& address, bool remote);
    bool familiar(const kelderin::SourceLimiter::Address& address) const;
    void rememberFamiliar(const kelderin::SourceLimiter::Address& address);
    Connection makeConnection(std::shared_ptr<kelderin::ByteLink> link, bool remote);
    // Whether an arrival may still be a phone making progress (see arrivalGrace).
    bool arrivalProtected(const Arrival& arrival, double now) const;
    // Closes an arrival of the port's pool when a newcomer from `source` would overfill it or its source's share.
    void makeRoomForArrival(const kelderin::SourceLimiter::Address& source, bool remote);
    void arrivalState(const Connection& connection, kelderin::ConnectionState state);
    // Moves the arrivals whose handshake has finished out of the pool, into finished_.
    void setFinishedApart();
    // An arrival left the pool without finishing its handshake: dropped for a newcomer, at the deadline, or failed;
    // one that had stalled past its grace charges its source.
    void arrivalLost(const Arrival& arrival);
    void turnedAway();
    void installPeer(const Connection& connection, bool remote, Route route,
                     const kelderin::SourceLimiter::Address& address);
    void handlePeerState(const Connection& connection, kelderin::ConnectionState state);
    // The verdict for a connection whose handshake completed; an unknown local device counts against the
    // unknown-device limiter unless the screen counted it already.
    kelderin::SessionPolicy::Admission decideAdmission(const Connection& connection, bool remote, bool screened = false);
    void refuse(const Connection& connection, const kelderin::SessionPolicy::Admission::Reject& reject);
    // Acts on the verdict, decided now unless given.
    void admit(const Connection& connection, std::optional<kelderin::SessionPolicy::Admission> decided = std::nullopt);
    void sessionAuthorized(const std::string& name);
    void applyPermissions();
    void endSession(bool failed, bool quiet);
    void takeOverRoute(const Connection& connection, bool remote, Route route,
                       const kelderin::SourceLimiter::Address& address);
    void startDeadline(const std::string& reason, double seconds);
    void cancelDeadline();
    // Where everything a peer says arrives; before authorization only pairing and goodbye get through.
    void handleMessage(const Connection& connection, const kelderin::RemoteMessage& message);
    void handleChannel(const Connection& connection, kelderin::Channel channel, const kelderin::Bytes& data);
    void handleAuthorized(const Connection& connection, const kelderin::RemoteMessage& message);
    void requestHealth(bool on, const Connection& connection);
    void setCurtain(bool on, const Connection& connection);
    void answerAgent(const std::string& id, bool allow);
    void openLink(const std::string& text);
    void fetchFile(const std::string& path);
    void refuseFetch(const std::string& shown, const std::string& reason);
    // Says in the log that the desk gave up a send on its own (see FileDesk::onGivenUp).
    void sendGivenUp(const kelderin::TransferProgress& row);
    void showNextOffer();
    void sendTerminal(const std::string& device, const kelderin::TerminalMessage& message);
    void sendClipboardImage(const std::filesystem::path& file);
    // Stream and timers.
    void restartStream(const Connection& connection);
    void streamStartFinished(std::uint64_t number, const StreamerApi::StartOutcome& outcome,
                             const Connection& connection);
    void tickChrome(const Connection& connection);
    void tickPointer(const Connection& connection);
    void logInput(const kelderin::InputEvent& event, bool performed);
    // Whether the screen may be read / input driven, with the texts that say why not.
    struct Refusal {
        std::string message;  // to the phone
        std::string log;
    };
    std::optional<Refusal> captureRefusal() const;
    std::optional<Refusal> controlRefusal() const;
    void sendRemoteAccess(const Connection& connection);
    void sendWakeInfo(const Connection& connection);
    // The peer-chosen name as it may be shown, logged and stored.
    static std::string cleanDeviceName(const std::string& name);
    void listenerFailed(const std::string& error);
    void serviceReported(const platform::ServicePublisher::Report& report);
    void checkVisibility();
    void startRemoteAccess();
    void stopRemoteAccess();
    void applyRendezvousMode();
    void configureDynamicDNS();
    std::optional<std::string> storedDynamicDNSToken();
    void attachRemoteAccess();
    void handlePortMapping(const std::optional<platform::PortMapperApi::Mapping>& mapping);
    void remoteListenerReported(const std::optional<std::string>& error);
    // The IPv6 endpoint a phone dials from away: the manual one, else the detected global address.
    std::optional<std::string> ipv6Endpoint();
    // The session is authorized with a phone on the home network.
    bool localSessionAuthorized() const { return authorized_ && peer_ && !remotePeer_; }

    HostEnvironment env_;

    // Published state.
    std::string deviceID_ = "\u2026";
    bool hardwareKey_ = false;
    bool listening_ = false;
    kelderin::ConnectionState state_ = kelderin::ConnectionState::idle;
    bool authorized_ = false;
    std::optional<std::string> peerID_;
    std::optional<std::string> peerName_;
    std::optional<kelderin::PairingInvite> invite_;
    std::optional<ApprovalRequest> approval_;
    std::vector<kelderin::TrustedDevice> trusted_;
    std::vector<std::string> log_;
    bool streaming_ = false;
    bool controlling_ = false;
    bool remoteEnabled_ = true;
    bool relayEnabled_ = true;
    bool keepAwake_ = true;
    bool stayAvailable_ = false;
    bool remoteListening_ = false;
    std::optional<std::string> remoteAddress_;
    std::string routerMapping_ = "Off";
    std::uint16_t remotePort_ = 0;
    std::string ddnsDomain_;
    std::string ddnsStatus_ = "Dynamic DNS off";
    std::string rendezvousStatus_ = "Cloud rendezvous off";
    kelderin::RendezvousMode rendezvousMode_ = kelderin::RendezvousMode::duckDNS;
    std::optional<std::string> manualIPv6_;
    std::optional<std::string> manualIPv6Error_;
    std::optional<FileOffer> fileOffer_;
    std::optional<std::filesystem::path> lastReceivedFile_;
    std::optional<bool> wakeForNetwork_;
    kelderin::Permissions peerAllowed_;
    bool guestPairing_ = false;
    std::optional<Route> peerRoute_;

    // Owned parts.
    KeepAwake awake_;
    std::shared_ptr<kelderin::ReplayGuard> replay_;
    std::string hostName_;
    std::optional<kelderin::DeviceIdentity> identity_;
    std::unique_ptr<LocalListener> listener_;
    bool announced_ = false;
    std::unique_ptr<kelderin::FileDesk> files_;
    std::shared_ptr<Flag> soundWanted_ = std::make_shared<Flag>(true);
    std::shared_ptr<Delay> delay_ = std::make_shared<Delay>();
    kelderin::TrustStore trust_;
    kelderin::PairingGate gate_;
    // Turns strangers away on their connections' own threads; kept current with the pairing state and the session.
    std::shared_ptr<kelderin::ArrivalScreen> screen_ = std::make_shared<kelderin::ArrivalScreen>(trust_.shared(), *env_.clock);
    kelderin::SourceLimiter remoteAttempts_{30, 60.0};
    kelderin::SourceLimiter remoteNetworks_{remoteNetworkLimit, remoteNetworkWindow,
                                            kelderin::SourceLimiter::defaultMaxSources, {24, 48}};
    kelderin::RateLimiter remoteArrivals_{remoteArrivalLimit, arrivalWindow};
    std::deque<kelderin::SourceLimiter::Address> familiar_;
    // What each source has cost each port's pool lately, keyed as the pool keys sources: the home network's
    // [0], the remote port's [1]: its arrivals that stalled past their grace. An attacker holding connections that
    // stall keeps its sources charged; a phone whose arrivals complete is charged only by a rare loss, which
    // fades.
    std::array<kelderin::SourceTally, 2> arrivalCosts_;
    std::int64_t clipboardBaseline_ = 0;
    std::optional<std::uint32_t> selectedDisplay_;
    int lastMaxPixelWidth_ = 1920;
    int streamFPS_ = 30;
    bool streamTenBit_ = false;
    bool remoteRunning_ = false;
    bool remoteAttached_ = false;
    // The router's last grant: kept after a stop and after a failed mapping, replaced by the next grant.
    std::optional<platform::PortMapperApi::Mapping> lastMapping_;
    SessionJournal journal_;
    std::shared_ptr<kelderin::QueueTimer> visibilityCheck_;

    // The session.
    Connection peer_;
    std::vector<Arrival> arrivals_;
    // Arrivals whose handshake finished on their own thread, until their report reaches this queue: out of the pool
    // from that moment, and apart from it, so that a newcomer's place costs as little however many strangers finish.
    std::unordered_map<const kelderin::PeerConnection*, Arrival> finished_;
    int turnedAway_ = 0;
    std::shared_ptr<kelderin::QueueTimer> turnedAwayTimer_;
    bool remotePeer_ = false;
    Route pendingRoute_ = Route::wifi;
    kelderin::SourceLimiter::Address peerAddress_{};
    std::optional<kelderin::TrustedDevice> pendingTrust_;
    std::shared_ptr<kelderin::QueueTimer> deadline_;
    std::set<std::string> guestIDs_;

    // Messages: file offers waiting behind the one shown, health readings, the clipboard.
    std::deque<FileOffer> waitingOffers_;
    std::shared_ptr<RepeatingTimer> healthTimer_;
    int healthTicks_ = 0;
    bool makingPreview_ = false;
    kelderin::RateLimiter linksOpened_{linksPerMinute, 60.0};
    kelderin::RateLimiter searches_{searchesPerWindow, searchWindow};  // this session's
    std::unique_ptr<ClipboardWatcher> clipboard_;

    // The stream and remote input.
    std::unique_ptr<StreamerApi> streamer_;
    std::uint64_t streamNumber_ = 0;  // of the stream started last
    // Cleared when the stream stops: what its encoder and sound capture still hand over (on their own threads)
    // is dropped instead of reaching the phone after the stream ended.
    std::shared_ptr<std::atomic<bool>> streamLive_;
    std::shared_ptr<RepeatingTimer> delayTimer_;
    std::shared_ptr<RepeatingTimer> chromeTimer_;
    std::shared_ptr<RepeatingTimer> pointerTimer_;
    std::shared_ptr<kelderin::QueueTimer> controlTimer_;
    std::optional<kelderin::ScreenChrome> lastChrome_;
    std::optional<kelderin::Point> lastPointer_;
    bool warnedNoAccessibility_ = false;
    bool slowMenusLogged_ = false;  // once a session
    std::set<std::string> inputDropsLogged_;
    std::set<std::string> inputKindsLogged_;
    int clicksLogged_ = 0;

    // The last logged line, so a burst of the same line within a second becomes one line with a count.
    bool repeatsLastLine(const std::string& text, double now) const;
    // Adds `text` to the log; to the journal too when `journal` and it is not a repeat of the last line.
    void addLine(const std::string& text, bool journal);
    // A peer's line within its kind's budget (the budget's "more" line is always journaled).
    void budgetedLine(const std::string& kind, const std::string& text, bool journal);
    LineBudget lineBudget_;
    std::string lastLogText_;
    double lastLogAt_ = 0;
    int lastLogRepeats_ = 0;

    std::unique_ptr<ClaudeAlertRelay> claudeRelay_;
};

}  // namespace dunmere
