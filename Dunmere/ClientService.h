#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

// moc cannot parse the C++20 standard headers these pull in; it needs none of their types.
#ifndef Q_MOC_RUN
#include "Dunmere/MacViewer/AddressLookup.h"
#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Dunmere/MacViewer/SoundPlayer.h"
#include "Dunmere/MacViewer/VideoRenderer.h"
#include "Dunmere/MacViewer/ViewerRecords.h"
#include "Kelderin/base/Geometry.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/interaction/ScreenFit.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/protocol/ConnectionState.h"
#include "Kelderin/protocol/HostRecords.h"
#include "Kelderin/protocol/InputEvent.h"
#include "Kelderin/protocol/ScreenChrome.h"
#include "Kelderin/protocol/ScreenEdge.h"
#include "Kelderin/protocol/TerminalMessage.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/protocol/VideoPacket.h"
#include "Kelderin/routes/ConnectPlan.h"
#include "Kelderin/routes/LinkProblem.h"
#include "Kelderin/routes/LinkReport.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/PairingInvite.h"
#include "Kelderin/security/TrustStore.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <deque>
#include <vector>

namespace kelderin {
class ByteLink;
}

namespace dunmere {

class ClientService;

// A property the viewer window watches: every assignment emits the service's changed(), also when the value is
// equal, so the window re-renders. Read it by calling it.
template <typename T>
class Observed {
public:
    Observed(ClientService* owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& operator()() const { return value_; }
    Observed& operator=(T value);
    // Changes the value where it is, for a large value that grows by a piece at a time.
    template <typename Change>
    void update(Change&& change);

private:
    ClientService* owner_;
    T value_;
};

// The whole client side of one viewer window: the state every viewer part reads and writes, the settings it
// keeps, the identity it signs with and the records of its sessions. One per window, confined to the main
// thread; callbacks from elsewhere are posted there before they touch anything. Observed members notify the
// window through changed(); plain members change silently. Building it starts nothing.
class ClientService final : public QObject {
    Q_OBJECT
public:
    using Route = viewer::Route;
    using AgentAsk = viewer::AgentAsk;
    using HealthSample = viewer::HealthSample;
    using FoundMac = viewer::FoundMac;
    using LastSession = viewer::LastSession;
    using Drop = viewer::Drop;

    // What the last dial went to.
    struct Target {
        FoundMac mac;
        kelderin::PeerConnection::Mode mode;
    };
    struct TerminalSize {
        int cols = 0;
        int rows = 0;
    };

    static constexpr const char* receiveFolderName = "From Mac";
    // 0001-01-01 00:00:00 UTC in seconds since 2001: far enough back for any "at most once a second" rule,
    // near enough that arithmetic on it stays exact.
    static constexpr double distantPast = -63'113'904'000.0;
    static constexpr const char* keychainErrorText = "keychain error";
    static constexpr const char* removedReason = "Mac removed on iPhone";
    static constexpr const char* endedReason = "ended on iPhone";
    // The settings keys.
    static constexpr const char* directInAutoKey = "directInAuto";
    static constexpr const char* useCloudRendezvousKey = "useCloudRendezvous";
    static constexpr const char* screenFitKey = "screenFit";
    static constexpr const char* zoomLockedKey = "zoomLocked";
    static constexpr const char* pointerSpeedKey = "pointerSpeed";
    static constexpr const char* followPointerKey = "followPointer";
    static constexpr const char* smoothMotionKey = "smoothMotion";
    static constexpr const char* streamQualityKey = "streamQuality";
    static constexpr const char* soundOnKey = "soundOn";
    // Written by connect for the next start.
    static constexpr const char* lastMacKey = "lastMac";
    static constexpr const char* autoConnectKey = "autoConnect";
    // The relay's base URL, the same setting the host parks its relay socket under; unset: no relay route.
    static constexpr const char* relayBaseURLKey = "relayBaseURL";
    // Whether that setting makes relay addresses: without it the relay route is offered nowhere.
    bool relaySetUp() const;
    // The redial count of one lost session.
    static constexpr int maxRedials = kelderin::ConnectPlan::maxAttempts;
    static constexpr std::size_t recentStepsKept = 4;
    static constexpr std::size_t routeLogKept = 40;
    // The Mac's alerts and its open agent questions kept at once.
    static constexpr std::size_t keptAlerts = 50;
    static constexpr std::size_t routeLogLineCharacters = 300;

    explicit ClientService(ClientEnvironment environment, QObject* parent = nullptr);
    ~ClientService() override;

    // Called once when the window's content is first shown: the paired Macs, the received-file hook and this
    // device's identity. Any keyring error shows as "keychain error" in deviceID and changes nothing else.
    void loadIdentity();
    // Whether to ask the Mac for the light stream: always at quality 2, never at 1, and at 0 (automatic) off
    // Wi-Fi or over the relay.
    bool isLightStream() const;
    // Offers a received file to the target's Mac through a private copy, deleted once that transfer is over.
    void forwardFile(const std::filesystem::path& file, ClientService& target);
    // Where forwarding copies wait: a private folder of the scratch folder.
    std::filesystem::path outboxFolder() const { return env_.scratchFolder / "Outbox"; }
    // Removes a paired Mac ("Remove this Mac"); when it is the current one, ends its session with no redial.
    void forget(const kelderin::TrustedDevice& mac);

    // Dialing. connect is the window's entry: it dials nothing while another connection exists.
    void connect(const kelderin::TrustedDevice& mac, Route route, bool openScreen);
    // Makes a plan of attempts for the Mac and starts it; fresh also begins a new redial count.
    void planConnect(const kelderin::TrustedDevice& mac, kelderin::RouteChoice choice, bool fresh);
    // The next attempt of the plan; a step without a target is skipped.
    void dialNext();
    // The dial target of one route to the Mac; nothing when it cannot be built.
    std::optional<Target> target(kelderin::RouteKind route, const kelderin::TrustedDevice& mac) const;
    // Dials one target; fromPlan is false for a pairing dial. No timeout: the connection's default.
    void dialStep(const FoundMac& target, const kelderin::PeerConnection::Mode& mode, bool fromPlan,
                  std::optional<double> timeout);
    std::shared_ptr<kelderin::ByteLink> makeLink(const viewer::Endpoint& endpoint);
    // Installs the connection's callbacks; each holds the service and the connection weakly and acts only
    // while that connection is the current peer.
    void attach(const std::shared_ptr<kelderin::PeerConnection>& connection, const FoundMac& target,
                const kelderin::PeerConnection::Mode& mode);
    kelderin::ConnectPlan::Facts connectFacts(const kelderin::TrustedDevice& mac) const;
    static std::optional<viewer::HostPort> parseHostPort(std::string_view text);
    static std::string endpointLabel(const viewer::Endpoint& endpoint);
    static std::string blockedText(kelderin::LinkProblem::Kind kind, const std::string& name, bool onWiFi);
    // The route log: every step with the local time of day, sent to the Mac while signed in.
    void logStep(const std::string& text);
    void flushRouteLog();
    // Sets the route note and logs it.
    void noteRoute(const std::string& text);

    // Session life.
    void handleState(kelderin::ConnectionState newState, const FoundMac& target,
                     const kelderin::PeerConnection::Mode& mode);
    void handlePairingOutcome(kelderin::PeerConnection& connection, const FoundMac& target);
    void handleMessage(const kelderin::RemoteMessage& message, const FoundMac& target);
    // A side-channel frame of the signed-in Mac: sound while the screen streams with sound on, files to the desk,
    // terminal messages; the console and the drive are the host's business and dropped.
    void handleChannel(kelderin::Channel channel, const kelderin::Bytes& data);
    void handleTerminal(const kelderin::TerminalMessage& message);
    static constexpr const char* terminalOffText =
        "Terminal is off for this iPhone. On your Mac: Ostrel Host › Your iPhones › Access › Terminal.";
    static constexpr const char* terminalNoShellText = "The Mac couldn't start a shell.";
    static constexpr const char* terminalEndedText = "The shell ended.";
    void didSignIn(const std::string& macName);
    // Redials a lost session after a growing delay, at most 8 times; then the lost problem.
    void scheduleRedial(const std::string& macName);
    void allRoutesFailed(const kelderin::TrustedDevice& mac);
    void endSession();

    // Route switching: while signed in, the new route is dialled as a candidate beside the live connection and
    // takes over once the Mac signs it in; before sign-in the attempt closes and the session end dials the route.
    void switchRoute(Route route);
    void tryCandidate(const FoundMac& mac, const kelderin::PeerConnection::Mode& mode, const std::string& title);
    void handleCandidateState(kelderin::ConnectionState newState, const std::shared_ptr<kelderin::PeerConnection>& connection,
                              const std::string& title, const std::weak_ptr<kelderin::ByteLink>& link);
    void handOver(const std::shared_ptr<kelderin::PeerConnection>& connection, const FoundMac& mac,
                  const kelderin::PeerConnection::Mode& mode, const std::string& title);
    // A switch of the connected Mac to Wi-Fi, with the screen open.
    void reconnectOverWiFi();
    // After every browse update: moves a signed-in session to Wi-Fi when its Mac is in sight.
    void considerWiFiHandoff();
    static constexpr const char* switchingRouteReason = "switching route";
    static constexpr double candidateDeadline = 10.0;

    // Keep-alive: a ping every 2 s from sign-in to the session end.
    void startPing();
    void pingTick();
    void handlePong(std::uint64_t nonce);
    // Wall-clock milliseconds since 1970: the ping nonce.
    std::uint64_t nowMs() const;
    static constexpr double pingInterval = 2.0;
    static constexpr std::int64_t silenceLimitMs = 8000;
    static constexpr std::int64_t staleLimitMs = 10000;
    static constexpr std::int64_t slowRoundTripMs = 250;
    static constexpr int slowPingsToMove = 3;

    // The cloud address lookup, at most once per plan, after every planned route failed.
    void lookUpAddress(const kelderin::TrustedDevice& mac);
    void finishLookup(const kelderin::TrustedDevice& mac, const AddressLookup::Result& result);
    static std::string cloudErrorText(const AddressLookup::Error& error, const std::string& name);
    static constexpr double cloudStepTimeout = 3.0;
    // Made with the service; a test puts its own in place.
    std::unique_ptr<AddressLookup> resolver;

    // Discovery: the browser runs from the window's start until the service goes.
    void startBrowsing();
    void handleBrowseResults(std::vector<platform::FoundService> results);
    void handleBrowserState(const platform::ServiceBrowser::State& browserState);
    bool isInSight(const kelderin::TrustedDevice& mac) const;
    // Dials the next Mac in sight for the pending invite.
    void matchInvite();
    // Pairing by link: reads the pasted link and dials the Macs in sight until the one that made it answers.
    void pair(const std::string& link);
    // Browses again after 4 s, at most five times, while the invite is pending and nothing is connected.
    void schedulePairingRetry(const kelderin::PairingInvite& pending, int n);
    void cancelPairing();
    // The user ends the session ("Disconnect", or the window closing): no redial, and the Mac is told why.
    void disconnectTapped();

    // Ends every attempt and redial: the switch candidate, the plan and any scheduled redial.
    void stopTrying();
    // Ends the stream on this side only; keepStill leaves the last picture up until the next keyframe.
    void stopStreamLocally(bool keepStill);
    // Asks the signed-in Mac for its screen: the sound wish, the stream preferences, then the start itself.
    void startStream();
    // A video packet of the signed-in Mac: counted, drawn, and a refused one asks for a keyframe at most once
    // a second.
    void handleVideo(const kelderin::VideoPacket& packet);
    // The once-a-second statistics of the stream.
    void statsTick();
    // The change rule of `reconnecting`: a redial sequence that ends without a stream to resume drops the still.
    void resetStreamIfIdle(bool wasReconnecting);
    // The widest picture this computer can show: the primary screen's width in device pixels, 5120 without one.
    static std::int64_t mainScreenPixelWidth();
    static constexpr std::int64_t widthWithoutScreen = 5120;

    // Outgoing input: an event of the screen view goes to the Mac when signed in and valid, and, for the kinds
    // that act on the picture, only while a stream of known size runs. Pointer presses and most keys clear
    // the echo of the Mac's focused field, also without a connection.
    void sendInput(const kelderin::InputEvent& event);
    void clearFieldEcho();
    // "Send clipboard": this computer's clipboard text, else its image as a file for the Mac's clipboard.
    void sendClipboard();
    // The clipboard's image as PNG; none while it holds text or no image.
    std::optional<kelderin::Bytes> pasteboardImagePNG() const;
    // The display last chosen for the connected Mac, and the choice of another (remembered per Mac).
    std::optional<std::uint32_t> rememberedDisplay() const;
    void selectDisplay(std::uint32_t id);
    static constexpr std::size_t maxClipboardImageBytes = 20'971'520;
    static constexpr std::size_t maxClipboardTextBytes = kelderin::ClipboardSync::maxBytes;
    static constexpr double healthWindow = 300;
    // A Mac reads its health every 3 s; a flood of readings keeps only the newest this many.
    static constexpr std::size_t maxHealthSamples = 300;
    static constexpr const char* ownerNameKey = "ownerName";

    // The settings with setters; each writes its key at once.
    bool directInAuto() const { return directInAuto_(); }
    bool useCloudRendezvous() const { return useCloudRendezvous_(); }
    kelderin::ScreenFit fitMode() const { return fitMode_(); }
    bool zoomLocked() const { return zoomLocked_(); }
    double pointerSpeed() const { return pointerSpeed_(); }
    bool followPointer() const { return followPointer_(); }
    bool smoothMotion() const { return smoothMotion_(); }
    std::int64_t streamQuality() const { return streamQuality_(); }
    bool soundOn() const { return soundOn_(); }
    void setDirectInAuto(bool value);
    void setUseCloudRendezvous(bool value);
    void setSmoothMotion(bool value);
    void setStreamQuality(std::int64_t value);
    // Also tells the Mac over the audio channel, whenever there is a connection.
    void setSoundOn(bool value);

    // The relay's refusal in the user's words.
    static std::string relayCloseText(std::string_view reason);
    // The diagnosis of the signed-in link; nothing when not signed in or without a route.
    std::optional<kelderin::LinkReport> linkReport() const;
    // 0.05 to 1.0; nothing without a report or a round trip.
    std::optional<double> linkQuality() const;
    bool isOnWiFiRoute() const;

    // The drop log and last-session records of one Mac, kept in the settings store.
    void logDrop(const std::string& mac, const std::string& reason);
    std::vector<Drop> loadDrops(const std::string& mac) const;
    void saveLastSession(const LastSession& record, const std::string& mac);
    void refreshLiveActivityLine();

    // An alert from the Mac: kept newest first, at most 50, and shown as a plain notice.
    void receiveAlert(const kelderin::RemoteMessage::Alert& alert);
    // An agent's question from the Mac: kept newest first and shown as a notice with "Allow" and "Deny",
    // once per id. The notice's answer comes back to this service, whichever window signed in last. A Mac
    // sending new ids without end leaves the newest 50 open; an older one leaves with its notice.
    void receiveAgentAsk(const AgentAsk& ask);
    // Sends alertReply when there is a connection (signed in or not), drops the question and its notices.
    void answerAgentAsk(const std::string& id, bool allow);

    // At each sign-in: publishes the paired Macs' names to the application group and delivers its outbox a
    // second later, when this service still exists.
    void shareAtSignIn();
    // Delivers the shared outbox to the signed-in Mac; not signed in, the outbox waits for the next sign-in.
    void sendSharedOutbox();
    static constexpr const char* sharedNotice = "Sent what you shared to the Mac";
    static constexpr double sharedOutboxDelay = 1.0;
    // The longest start of text, at most 48,000 characters, whose clipboard message stays within the cap.
    static std::string_view clipboardCut(std::string_view text);

    // Identity, paired Macs and stores.
    Observed<std::string> deviceID{this, "…"};
    Observed<bool> hardwareKey{this, false};
    Observed<std::vector<kelderin::TrustedDevice>> paired{this, {}};
    std::optional<kelderin::DeviceIdentity> identity;
    kelderin::FileDesk& files() { return *files_; }
    kelderin::TrustStore& trust() { return trust_; }

    // Discovery and pairing.
    Observed<std::vector<FoundMac>> macs{this, {}};
    Observed<bool> browsing{this, false};
    Observed<std::optional<std::string>> pairingWith{this, std::nullopt};
    Observed<std::optional<std::string>> verificationCode{this, std::nullopt};
    std::optional<kelderin::PairingInvite> invite;
    // The connection this viewer's pairing request went out on, until its answer.
    std::weak_ptr<kelderin::PeerConnection> pairingAskedOn;
    std::unique_ptr<platform::ServiceBrowser> browser;
    std::set<std::string> hidden;
    std::set<std::string> inviteTried;
    bool tryNextMacForInvite = false;

    // Connection, routes and sign-in.
    Observed<kelderin::ConnectionState> state{this, kelderin::ConnectionState::idle};
    Observed<bool> authorized{this, false};
    Observed<std::optional<std::string>> connectedMac{this, std::nullopt};
    Observed<std::optional<std::string>> connectionRoute{this, std::nullopt};
    std::optional<kelderin::Date> sessionStart;
    Observed<std::optional<std::string>> macID{this, std::nullopt};
    Observed<std::optional<kelderin::LinkProblem>> problem{this, std::nullopt};
    Observed<std::optional<std::string>> assignedMac{this, std::nullopt};
    bool macSaidBye = false;
    std::shared_ptr<kelderin::PeerConnection> peer;
    Observed<std::optional<std::string>> pendingRoute{this, std::nullopt};
    Observed<bool> reconnecting{this, false};
    std::optional<Target> lastTarget;
    std::optional<Route> handoffRoute;
    std::weak_ptr<kelderin::ByteLink> dialLink;
    // No path monitor runs, so this device counts as on Wi-Fi for the service's whole life.
    const bool onWiFi = true;
    Observed<std::vector<std::string>> routeFailures{this, {}};
    bool userEnded = false;
    Observed<int> reconnectAttempts{this, 0};
    bool resumeStreamOnReconnect = false;
    Observed<std::optional<std::string>> remoteLookupStatus{this, std::nullopt};
    bool openScreenWhenReady = false;
    std::shared_ptr<kelderin::PeerConnection> candidate;
    // The Mac of the session the candidate is to carry on, kept from the switch's start: the live session may
    // end (the Mac closes it once it has signed the candidate in) before the candidate reports itself connected.
    std::optional<std::string> candidateMacID;
    Observed<std::optional<std::string>> routeNote{this, std::nullopt};
    std::vector<std::string> routeLogQueue;
    Observed<std::vector<std::string>> recentSteps{this, {}};
    std::optional<Route> pickAfterDrop;
    Observed<std::optional<std::string>> switchingTo{this, std::nullopt};
    std::optional<kelderin::TrustedDevice> planMac;
    kelderin::RouteChoice planChoice = kelderin::RouteChoice::automatic();
    std::vector<kelderin::ConnectPlan::Step> planSteps;
    bool triedCloud = false;
    // The plan wanted the relay and there is none: its failure says so rather than blaming the Mac.
    bool skippedRelay = false;
    int redialToken = 0;
    // True while a connection's state report is handled: a hand-over asked for meanwhile (the window may run the
    // event loop as it re-renders) waits until that report is done, so the old session's end cannot undo it.
    bool handlingState = false;
    std::function<void()> deferredHandOver;

    // Link health and drop log.
    Observed<int> dropsChanged{this, 0};
    std::optional<std::string> dropReason;
    Observed<std::optional<std::int64_t>> roundTripMs{this, std::nullopt};
    Observed<bool> linkStale{this, false};
    std::string liveActivityLine;
    std::shared_ptr<kelderin::QueueTimer> pingTimer;
    std::uint64_t lastPongMs = 0;  // milliseconds since 1970
    // When the last answer came, on the monotonic clock: silence is measured here, so a wall clock that is set
    // or jumps after a sleep closes no healthy link.
    double lastPongMonotonic = 0;
    Observed<std::optional<bool>> relayUp{this, std::nullopt};
    int slowPings = 0;

    // Stream.
    Observed<bool> streaming{this, false};
    Observed<std::optional<kelderin::Size>> streamSize{this, std::nullopt};
    Observed<std::optional<std::string>> streamError{this, std::nullopt};
    Observed<std::vector<kelderin::DisplayInfo>> displays{this, {}};
    Observed<std::optional<std::uint32_t>> currentDisplayID{this, std::nullopt};
    Observed<int> fps{this, 0};
    Observed<double> megabitsPerSecond{this, 0};
    VideoRenderer& renderer() { return *renderer_; }
    // Sees every packet of the stream that is counted, before the renderer takes it (a recorder, a test).
    std::function<void(const kelderin::VideoPacket&)> onVideoPacket;
    int framesThisSecond = 0;
    std::int64_t bytesThisSecond = 0;
    std::shared_ptr<kelderin::QueueTimer> statsTimer;
    // The distant past (the start of year 1): the first keyframe request is never held back.
    kelderin::Date lastKeyframeRequest{distantPast};
    // When that request went out on the monotonic clock, which decides the throttle: a wall clock set back
    // would hold every request back until it caught up again.
    std::optional<double> lastKeyframeRequestMonotonic;
    Observed<std::optional<QImage>> heldStill{this, std::nullopt};
    Observed<bool> awaitingFirstFrame{this, false};
    std::optional<kelderin::VideoPacket> lastKeyframe;
    SoundPlayer& sound() { return *sound_; }

    // Pointer, typing and screen facts reported by the Mac.
    Observed<std::optional<kelderin::Point>> landed{this, std::nullopt};
    Observed<int> landedToken{this, 0};
    Observed<int> openKeyboardToken{this, 0};
    Observed<std::string> typedLine{this, ""};
    Observed<std::string> fieldNote{this, ""};
    Observed<std::optional<viewer::MacPointer>> macPointer{this, std::nullopt};
    Observed<bool> selectingText{this, false};
    Observed<std::optional<kelderin::ScreenEdge>> pushedEdge{this, std::nullopt};
    Observed<int> pushedEdgeToken{this, 0};
    Observed<bool> curtainOn{this, false};
    Observed<std::vector<std::string>> macControls{this, {}};
    Observed<std::optional<kelderin::ScreenChrome>> chrome{this, std::nullopt};

    // Clipboard and files.
    std::optional<std::string> lastClipboard;
    Observed<std::optional<std::string>> clipboardNotice{this, std::nullopt};
    Observed<std::optional<std::string>> lastFromMac{this, std::nullopt};
    QPointer<ClientService> forwardFilesTo;

    // Other facts from the Mac.
    Observed<std::vector<viewer::PhoneAlert>> alerts{this, {}};
    Observed<std::deque<HealthSample>> healthHistory{this, {}};
    Observed<std::optional<std::string>> wakeNote{this, std::nullopt};
    Observed<std::vector<kelderin::FoundFile>> foundFiles{this, {}};
    Observed<bool> searchingMac{this, false};
    Observed<std::string> menuApp{this, ""};
    Observed<std::vector<kelderin::MenuNode>> menuItems{this, {}};
    Observed<std::optional<kelderin::MacHealth>> health{this, std::nullopt};
    Observed<std::optional<kelderin::Bytes>> preview{this, std::nullopt};
    Observed<std::optional<kelderin::Date>> previewAt{this, std::nullopt};
    bool healthWanted = false;
    Observed<std::vector<std::string>> recap{this, {}};
    Observed<std::vector<AgentAsk>> agentAsks{this, {}};

    // Settings: nothing sets this one.
    Observed<std::optional<std::string>> remoteConfigError{this, std::nullopt};

    // Terminal: nothing sets the first two yet, so no terminal is reopened at sign-in.
    std::optional<TerminalSize> terminalSize;
    std::function<void(const kelderin::Bytes&)> terminalOutput;
    Observed<std::optional<std::string>> terminalNote{this, std::nullopt};

Q_SIGNALS:
    // An observed member was assigned.
    void changed();

private:
    void redialFired(int token, const std::string& macName);
    void scheduleStatsTick();

    // The next ping tick, 2 s from now.
    void armPingTimer();
    // Milliseconds since the last answer, on the monotonic clock.
    std::int64_t silentFor() const;
    void pairingRetryFired(const kelderin::PairingInvite& pending, int n);
    // The Mac's answer to the pairing request.
    void handlePairResult(const kelderin::RemoteMessage::PairResult& result, const FoundMac& target);
    // The Mac's displays: the current one is the main one unless chosen, and the one last chosen is asked for.
    void handleDisplays(const std::vector<kelderin::DisplayInfo>& list);
    // The Mac's clipboard text goes on this computer's clipboard (within maxClipboardTextBytes).
    void handleClipboardText(const std::string& text);
    // The Mac's health reading, and its history of the last healthWindow seconds.
    void handleHealth(const kelderin::MacHealth& reading);
    // The trusted entry of the signed-in Mac, found by the key it signed in with.
    std::optional<kelderin::TrustedDevice> signedInMac() const;
    // The Mac's addresses and wake facts, kept with its entry.
    void handleRemoteAccess(const kelderin::RemoteMessage::RemoteAccess& access);
    void handleWakeInfo(const kelderin::RemoteMessage::WakeInfo& wake);
    // Every assignment to `reconnecting` goes through here, so its change rule always runs.
    void setReconnecting(bool value);
    // A file the desk received whole: a clipboard image goes on the clipboard, another file to the service
    // that forwardFilesTo names, or stays in the received-files folder.
    void handleReceivedFile(const std::filesystem::path& path, const kelderin::FileTransfer::Manifest& manifest);
    std::string displayKey() const { return "display-" + macID().value_or("?"); }

    ClientEnvironment env_;
    std::unique_ptr<VideoRenderer> renderer_;
    std::unique_ptr<kelderin::FileDesk> files_;
    // Where forwarded files are copied; made at the first forward.
    std::unique_ptr<kelderin::SerialQueue> forwardWork_;
    kelderin::TrustStore trust_;

    Observed<bool> directInAuto_;
    Observed<bool> useCloudRendezvous_;
    std::unique_ptr<SoundPlayer> sound_;
    Observed<kelderin::ScreenFit> fitMode_;
    Observed<bool> zoomLocked_;
    Observed<double> pointerSpeed_;
    Observed<bool> followPointer_;
    Observed<bool> smoothMotion_;
    Observed<std::int64_t> streamQuality_;
    Observed<bool> soundOn_;
    std::string relayBaseURL_;
};

template <typename T>
Observed<T>& Observed<T>::operator=(T value) {
    value_ = std::move(value);
    Q_EMIT owner_->changed();
    return *this;
}

template <typename T>
template <typename Change>
void Observed<T>::update(Change&& change) {
    change(value_);
    Q_EMIT owner_->changed();
}

}  // namespace dunmere
