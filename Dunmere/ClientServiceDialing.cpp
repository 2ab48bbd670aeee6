#include "Dunmere/ClientService.h"

#include "Dunmere/ClientServiceDetail.h"
#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/Endpoints.h"
#include "Dunmere/MacViewer/LinkTexts.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/routes/Relay.h"
#include "Kelderin/security/Stealth.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace dunmere {

using clientServiceDetail::macEndedReason;

namespace {

using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RouteKind;

// The bye a Mac sends on the old connection when the same device signs in over another route.
constexpr std::string_view replacedByNewRoute = "replaced by a new route";

// The local time of day in the locale's short time style, seconds always shown.
std::string timeOfDay(kelderin::Date now) {
    const QLocale locale = QLocale::system();
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (!format.contains('s')) {
        const auto minutes = format.indexOf("mm");
        if (minutes >= 0) format.insert(minutes + 2, ":ss");
    }
    const auto time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(now.unixSeconds() * 1000.0)))
                          .toLocalTime()
                          .time();
    return locale.toString(time, format).toStdString();
}

}  // namespace

void ClientService::stopTrying() {
    if (candidate) candidate->close(endedReason);
    candidate = nullptr;
    switchingTo = std::nullopt;
    setReconnecting(false);
    planSteps.clear();
    planMac = std::nullopt;
    ++redialToken;
}

void ClientService::setReconnecting(bool value) {
    const bool wasReconnecting = reconnecting();
    reconnecting = value;
    resetStreamIfIdle(wasReconnecting);
}

std::string ClientService::relayCloseText(std::string_view reason) { return LinkTexts::relayCloseText(reason); }

// Dialing.

void ClientService::connect(const kelderin::TrustedDevice& mac, Route route, bool openScreen) {
    if (peer) {
        const bool sameDial = connectedMac() == mac.name() || (lastTarget && lastTarget->mac.name == mac.name());
        if (!sameDial) {
            noteRoute(connectedMac().value_or("Another Mac") + " is using this connection · disconnect it to connect " +
                      mac.name());
            return;
        }
        if (route != Route::automatic) {
            openScreenWhenReady = openScreen;
            switchRoute(route);
            return;
        }
        if (openScreen) {
            if (authorized()) startStream();
            else openScreenWhenReady = true;
            return;
        }
        if (authorized()) switchRoute(Route::automatic);
        return;
    }
    noteRoute("Connecting to " + mac.name() + " over " + std::string(route.title()) + "…");
    openScreenWhenReady = openScreen;
    assignedMac = mac.name();
    env_.defaults->set(lastMacKey, mac.name());
    env_.defaults->set(autoConnectKey, true);
    planConnect(mac, route.choice(), true);
}

kelderin::ConnectPlan::Facts ClientService::connectFacts(const kelderin::TrustedDevice& mac) const {
    return {
        .onWiFi = onWiFi,
        .macOnThisWiFi = isInSight(mac),
        .hasLinkKey = mac.linkKey.has_value(),
        .hasIPv6 = mac.remoteIPv6.has_value(),
        .hasIPv4 = mac.remoteAddress.has_value() && !mac.remoteAddress->empty(),
        .directInAuto = directInAuto(),
    };
}

void ClientService::planConnect(const kelderin::TrustedDevice& mac, kelderin::RouteChoice choice, bool fresh) {
    if (peer || !identity) return;
    if (fresh) {
        reconnectAttempts = 0;
        setReconnecting(false);
        userEnded = false;
        resumeStreamOnReconnect = false;
    }
    routeFailures = {};
    triedCloud = false;
    skippedRelay = false;
    problem = std::nullopt;
    planMac = mac;
    planChoice = choice;
    const auto outcome = kelderin::ConnectPlan::plan(choice, connectFacts(mac));
    if (const auto* blocked = std::get_if<kelderin::ConnectPlan::Blocked>(&outcome)) {
        planSteps.clear();
        if (reconnecting()) scheduleRedial(mac.name());
        else problem = LinkTexts::blocked(blocked->kind, mac.name(), onWiFi);
        return;
    }
    planSteps = std::get<std::vector<kelderin::ConnectPlan::Step>>(outcome);
    dialNext();
}

void ClientService::dialNext() {
    while (planMac && !peer) {
        if (pickAfterDrop) {
            const Route route = *std::exchange(pickAfterDrop, std::nullopt);
            planConnect(*planMac, route.choice(), false);
            return;
        }
        if (planSteps.empty()) {
            allRoutesFailed(*planMac);
            return;
        }
        const auto step = planSteps.front();
        planSteps.erase(planSteps.begin());
        if (step.route == RouteKind::relay && !relaySetUp()) {
            skippedRelay = true;
            logStep(LinkTexts::relayNotSetUp().text);
            continue;
        }
        if (const auto next = target(step.route, *planMac)) {
            dialStep(next->mac, next->mode, true, step.timeout);
            return;
        }
    }
}

bool ClientService::relaySetUp() const { return kelderin::Relay::isSetUp(relayBaseURL_); }

std::optional<ClientService::Target> ClientService::target(RouteKind route,
                                                           const kelderin::TrustedDevice& mac) const {
    if (route == RouteKind::wifi) {
        for (const auto& found : macs())
            if (found.name == mac.name()) return Target{found, PeerConnection::Open{}};
        return std::nullopt;
    }
    if (!mac.linkKey) return std::nullopt;
    const PeerConnection::Mode mode = PeerConnection::StealthClient{*mac.linkKey};
    if (route == RouteKind::relay) {
        const auto url = kelderin::Relay::url(relayBaseURL_, kelderin::Relay::roomID(*mac.linkKey),
                                              kelderin::Relay::Role::phone);
        if (!url) return std::nullopt;
        return Target{{mac.name(), viewer::WebSocketURL{*url}}, mode};
    }
    const auto& text = route == RouteKind::ipv6 ? mac.remoteIPv6 : mac.remoteAddress;
    if (!text) return std::nullopt;
    const auto endpoint = Endpoints::parseHostPort(*text);
    if (!endpoint) return std::nullopt;
    return Target{{mac.name(), *endpoint}, mode};
}

void ClientService::dialStep(const FoundMac& dialTarget, const PeerConnection::Mode& mode, bool fromPlan,
                             std::optional<double> timeout) {
    if (!identity || peer) return;
    if (!fromPlan) {
        if (!reconnecting()) reconnectAttempts = 0;
        userEnded = false;
    }
    lastTarget = Target{dialTarget, mode};
    pendingRoute = Endpoints::label(dialTarget.endpoint);
    auto link = makeLink(dialTarget.endpoint);
    dialLink = link;
    logStep("Trying " + std::string(LinkTexts::routeWord(*pendingRoute())) + " to " + dialTarget.name +
            (onWiFi ? " (iPhone on Wi-Fi)" : " (iPhone on cellular)"));
    auto connection = PeerConnection::create(std::move(link), kelderin::Handshake::Role::client, *identity, mode,
                                             env_.peerEnvironment);
    connection->connectDeadline = timeout;
    attach(connection, dialTarget, mode);
    peer = connection;
    connection->start();
}

std::shared_ptr<kelderin::ByteLink> ClientService::makeLink(const viewer::Endpoint& endpoint) {
    return env_.makeLink(endpoint);
}

void ClientService::attach(const std::shared_ptr<PeerConnection>& connection, const FoundMac& dialTarget,
                           const PeerConnection::Mode& mode) {
    const QPointer<ClientService> weakService(this);
    const std::weak_ptr<PeerConnection> weakConnection(connection);
    // The service and this connection are alive and it is still the current one.
    const auto current = [weakService, weakConnection]() -> ClientService* {
        const auto connection = weakConnection.lock();
        if (!weakService || !connection || weakService->peer != connection) return nullptr;
        return weakService.data();
    };
    connection->onState = [current, dialTarget, mode](ConnectionState newState) {
        if (auto* service = current()) service->handleState(newState, dialTarget, mode);
    };
    connection->onMessage = [current, dialTarget](const kelderin::RemoteMessage& message) {
        if (auto* service = current()) service->handleMessage(message, dialTarget);
    };
    connection->onVideo = [current](kelderin::VideoPacket packet) {
        if (auto* service = current(); service && service->authorized()) service->handleVideo(packet);
    };
}

std::optional<viewer::HostPort> ClientService::parseHostPort(std::string_view text) {
    return Endpoints::parseHostPort(text);
}

std::string ClientService::endpointLabel(const viewer::Endpoint& endpoint) { return Endpoints::label(endpoint); }

std::string ClientService::blockedText(kelderin::LinkProblem::Kind kind, const std::string& name, bool onWiFiNow) {
    return LinkTexts::blocked(kind, name, onWiFiNow).text;
}

void ClientService::logStep(const std::string& text) {
    routeLogQueue.push_back(timeOfDay(kelderin::Date::now(*env_.clock)) + " " + text);
    if (routeLogQueue.size() > routeLogKept)
        routeLogQueue.erase(routeLogQueue.begin(), routeLogQueue.end() - routeLogKept);
    auto steps = recentSteps();
    steps.push_back(text);
    if (steps.size() > recentStepsKept) steps.erase(steps.begin(), steps.end() - recentStepsKept);
    recentSteps = std::move(steps);
    flushRouteLog();
}

void ClientService::flushRouteLog() {
    if (!authorized() || !peer) return;
    for (const auto& line : routeLogQueue)
        peer->send({kelderin::RemoteMessage::RouteLog{
            std::string(kelderin::Unicode::prefixCharacters(line, routeLogLineCharacters))}});
    routeLogQueue.clear();
}

void ClientService::noteRoute(const std::string& text) {
    routeNote = text;
    logStep(text);
}

// Session life.

void ClientService::handleState(ConnectionState newState, const FoundMac& reported, const PeerConnection::Mode&) {
    // A copy: what reported refers to belongs to the connection's callback, which a hand-over made while the
    // window re-renders below may replace.
    const FoundMac dialTarget = reported;
    const bool outer = !std::exchange(handlingState, true);
    const auto done = qScopeGuard([this, outer] {
        if (!outer) return;
        handlingState = false;
        if (const auto handOverNow = std::exchange(deferredHandOver, nullptr)) handOverNow();
    });
    state = newState;
    if (newState == ConnectionState::connected) {
        if (peer) handlePairingOutcome(*peer, dialTarget);
        return;
    }
    if (newState != ConnectionState::disconnected && newState != ConnectionState::failed) return;

    const bool wasAuthorized = authorized();
    const bool wasStreaming = streaming();
    const bool saidBye = std::exchange(macSaidBye, false);
    // The connection outlives endSession for the checks below.
    const auto ended = peer;
    // The Mac ends the live session itself once the switch candidate has signed in there: the session moves on,
    // nothing was lost.
    const bool movedToCandidate =
        candidate && saidBye && dropReason == macEndedReason(replacedByNewRoute);
    if (wasAuthorized && !userEnded && !handoffRoute && !movedToCandidate) {
        const std::string why =
            dropReason.value_or(newState == ConnectionState::failed ? "Connection failed" : "Link closed");
        logDrop(dialTarget.name, why + " · " + connectionRoute().value_or("route unknown"));
    }
    dropReason = std::nullopt;
    endSession();

    if (candidate && !userEnded) {
        setReconnecting(true);
        if (wasStreaming) resumeStreamOnReconnect = true;
        return;
    }
    const auto& devices = paired();
    const auto dev = std::find_if(devices.begin(), devices.end(),
                                  [&](const kelderin::TrustedDevice& device) { return device.name() == dialTarget.name; });
    if (dev == devices.end()) {
        setReconnecting(false);
        if (newState == ConnectionState::failed && !problem() && !invite) problem = LinkTexts::couldNotReach(dialTarget.name);
        return;
    }
    const kelderin::TrustedDevice mac = *dev;
    if (handoffRoute) {
        const Route route = *std::exchange(handoffRoute, std::nullopt);
        planConnect(mac, route.choice(), false);
        return;
    }
    if (userEnded) {
        stopTrying();
        return;
    }
    if (ended && ended->versionMismatch()) {
        problem = LinkTexts::versionMismatch(mac.name());
        logStep("Version differs from the Mac");
        stopTrying();
        return;
    }
    if (problem()) {
        using Kind = kelderin::LinkProblem::Kind;
        const Kind kind = problem()->kind;
        if (kind == Kind::unknownMac || kind == Kind::pairing || kind == Kind::needsRepair) {
            stopTrying();
            return;
        }
    }
    if (wasAuthorized) {
        if (saidBye) {
            stopTrying();
            return;
        }
        if (wasStreaming) resumeStreamOnReconnect = true;
        reconnectAttempts = 0;
        problem = std::nullopt;
        scheduleRedial(mac.name());
        return;
    }
    const std::string label = Endpoints::label(dialTarget.endpoint);
    auto failures = routeFailures();
    failures.push_back(label);
    routeFailures = std::move(failures);
    std::string relay;
    if (const auto link = std::dynamic_pointer_cast<kelderin::WebSocketByteLink>(dialLink.lock()))
        if (const auto reason = link->closeReason()) relay = ": " + relayCloseText(*reason);
    logStep(std::string(LinkTexts::routeWord(label)) + " failed" + relay);
    dialNext();
}

void ClientService::didSignIn(const std::string& macName) {
    // No notification permission to ask for on this platform.
    authorized = true;
    sessionStart = kelderin::Date::now(*env_.clock);
    healthWanted = true;
    if (peer) peer->send({kelderin::RemoteMessage::HealthRequest{true}});
    connectedMac = macName;
    connectionRoute = pendingRoute();
    logStep("Signed in over " + std::string(LinkTexts::routeWord(connectionRoute().value_or(""))));
    planSteps.clear();
    flushRouteLog();
    problem = std::nullopt;
    remoteLookupStatus = std::nullopt;
    setReconnecting(false);
    reconnectAttempts = 0;
    liveActivityLine.clear();
    linkStale = false;
    refreshLiveActivityLine();
    startPing();
    if (peer) {
        const std::weak_ptr<PeerConnection> weakConnection(peer);
        peer->onChannel = [weakService = QPointer<ClientService>(this), weakConnection](kelderin::Channel channel,
                                                                                        kelderin::Bytes data) {
            const auto connection = weakConnection.lock();
            if (!weakService || !connection || weakService->peer != connection || !weakService->authorized()) return;
            weakService->handleChannel(channel, data);
        };
        files_->attach(
            [weakConnection](kelderin::ByteView data) {
                if (const auto connection = weakConnection.lock())
                    connection->sendChannel(kelderin::Channel::files, data);
            },
            peer->peerDeviceID().value_or(""));
    }
    shareAtSignIn();
    // A redial resumes the stream it lost; a dial made to open the screen opens it now.
    if (resumeStreamOnReconnect) {
        resumeStreamOnReconnect = false;
        startStream();
    } else if (openScreenWhenReady) {
        openScreenWhenReady = false;
        startStream();
    }
}

void ClientService::scheduleRedial(const std::string& macName) {
    if (!userEnded && reconnectAttempts() < maxRedials) {
        const int n = reconnectAttempts() + 1;
        reconnectAttempts = n;
        logStep("Redial " + std::to_string(n) + " of " + std::to_string(maxRedials) + " to " + macName);
        setReconnecting(true);
        const int token = ++redialToken;
        env_.mainQueue->postAfter(kelderin::ConnectPlan::retryDelay(n), [weak = QPointer<ClientService>(this), token, macName] {
            if (weak) weak->redialFired(token, macName);
        });
        return;
    }
    // A deliberate end is no lost connection.
    if (userEnded) return;
    streamSize = std::nullopt;
    renderer_->reset();
    heldStill = std::nullopt;
    awaitingFirstFrame = false;
    setReconnecting(false);
    resumeStreamOnReconnect = false;
    problem = LinkTexts::lost(macName);
}

void ClientService::redialFired(int token, const std::string& macName) {
    if (token != redialToken || userEnded || peer) return;
    const auto& devices = paired();
    const auto mac = std::find_if(devices.begin(), devices.end(),
                                  [&](const kelderin::TrustedDevice& device) { return device.name() == macName; });
    if (mac == devices.end()) return;
    const kelderin::TrustedDevice chosen = *mac;
    planConnect(chosen, kelderin::RouteChoice::automatic(), false);
}

void ClientService::allRoutesFailed(const kelderin::TrustedDevice& mac) {
    if (planChoice == kelderin::RouteChoice::automatic() && useCloudRendezvous() && !triedCloud && mac.linkKey) {
        triedCloud = true;
        lookUpAddress(mac);
        return;
    }
    if (reconnecting()) {
        if (const auto only = planChoice.onlyRoute())
            noteRoute("Couldn't reach " + mac.name() + " over " + std::string(LinkTexts::routeWord(only->title())) +
                      " · back on the best route");
        scheduleRedial(mac.name());
        return;
    }
    // Nothing dialled because the only route wanted was a relay that does not exist.
    problem = skippedRelay && routeFailures().empty() ? LinkTexts::relayNotSetUp()
                                                      : LinkTexts::unreachable(mac.name(), routeFailures());
}

void ClientService::endSession() {
    if (authorized() && connectedMac() && sessionStart) {
        const kelderin::Date now = kelderin::Date::now(*env_.clock);
        saveLastSession(LastSession{now, DropLog::minutesBetween(*sessionStart, now), connectionRoute().value_or("")}, *connectedMac());
    }
    sessionStart = std::nullopt;
    health = std::nullopt;
    preview = std::nullopt;
    menuItems = {};
    agentAsks = {};
    files_->detach();
    stopStreamLocally(streaming() && !userEnded);
    if (pingTimer) pingTimer->cancel();
    pingTimer = nullptr;
    peer = nullptr;
    authorized = false;
    connectedMac = std::nullopt;
    connectionRoute = std::nullopt;
    macID = std::nullopt;
    roundTripMs = std::nullopt;
    verificationCode = std::nullopt;
    if (tryNextMacForInvite) {
        tryNextMacForInvite = false;
        matchInvite();
        return;
    }
    invite = std::nullopt;
    pairingWith = std::nullopt;
}

void ClientService::disconnectTapped() {
    logStep("Disconnect tapped: no redial");
    userEnded = true;
    handoffRoute = std::nullopt;
    openScreenWhenReady = false;
    env_.defaults->set(autoConnectKey, false);
    stopTrying();
    problem = std::nullopt;
    assignedMac = std::nullopt;
    // The connection holds itself until its bye is out, so a closing window still says goodbye.
    if (peer) peer->close(endedReason);
}

}  // namespace dunmere
