// The viewer's moves between routes while a session runs, and the keep-alive that notices a silent or slow one.

#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/LinkTexts.h"
#include "Kelderin/link/WebSocketByteLink.h"

#include <QPointer>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

namespace dunmere {

namespace {

using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
using kelderin::RouteKind;

std::string word(std::string_view routeTitle) { return std::string(LinkTexts::routeWord(routeTitle)); }

}  // namespace

// Switching.

void ClientService::switchRoute(Route route) {
    if (!peer) return;
    if (handoffRoute || candidate) {
        noteRoute("Already switching to " + switchingTo().value_or("a new route") + "…");
        return;
    }
    std::optional<kelderin::TrustedDevice> mac;
    const std::optional<std::string> names[] = {connectedMac(), assignedMac(),
                                                planMac ? std::optional(planMac->name()) : std::nullopt};
    for (const auto& name : names) {
        if (!name) continue;
        const auto& devices = paired();
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const kelderin::TrustedDevice& device) { return device.name() == *name; });
        if (found == devices.end()) continue;
        mac = *found;
        break;
    }

    if (authorized() && mac) {
        const auto outcome = kelderin::ConnectPlan::plan(route.choice(), connectFacts(*mac));
        if (const auto* blocked = std::get_if<kelderin::ConnectPlan::Blocked>(&outcome)) {
            noteRoute(blockedText(blocked->kind, mac->name(), onWiFi));
            return;
        }
        const auto& steps = std::get<std::vector<kelderin::ConnectPlan::Step>>(outcome);
        if (steps.empty()) {
            noteRoute("No route to " + mac->name() + " right now");
            return;
        }
        // Only the best route is tried: a switch that fails leaves the session where it is.
        const RouteKind kind = steps.front().route;
        const std::string title(kind.title());
        if (connectionRoute() == title) {
            noteRoute(route == Route::automatic ? "Already on the best route: " + word(title) : "Already on " + word(title));
            return;
        }
        if (kind == RouteKind::relay && !relaySetUp()) {
            noteRoute(LinkTexts::relayNotSetUp().text);
            return;
        }
        const auto next = target(kind, *mac);
        if (!next) {
            noteRoute("Can't reach " + mac->name() + " over " + word(title) + " right now");
            return;
        }
        noteRoute("Switching to " + word(title) + "…");
        tryCandidate(next->mac, next->mode, title);
        return;
    }

    noteRoute("Reconnecting over " + std::string(route.title()) + "…");
    handoffRoute = route;
    if (streaming()) resumeStreamOnReconnect = true;
    setReconnecting(true);
    // The session end that follows dials the chosen route.
    peer->close(switchingRouteReason);
}

void ClientService::tryCandidate(const FoundMac& mac, const PeerConnection::Mode& mode, const std::string& title) {
    if (!identity) return;
    auto link = makeLink(mac.endpoint);
    logStep("Switch: trying " + word(title) + " beside " +
            (connectionRoute() ? word(*connectionRoute()) : std::string("the live route")));
    const std::weak_ptr<kelderin::ByteLink> weakLink(link);
    auto connection = PeerConnection::create(std::move(link), kelderin::Handshake::Role::client, *identity, mode,
                                             env_.peerEnvironment);
    connection->connectDeadline = candidateDeadline;
    candidate = connection;
    candidateMacID = macID();
    switchingTo = title;

    const QPointer<ClientService> weakService(this);
    const std::weak_ptr<PeerConnection> weakConnection(connection);
    // The service and this connection are alive and it is still the candidate.
    const auto current = [weakService, weakConnection]() -> std::pair<ClientService*, std::shared_ptr<PeerConnection>> {
        auto connection = weakConnection.lock();
        if (!weakService || !connection || weakService->candidate != connection) return {nullptr, nullptr};
        return {weakService.data(), std::move(connection)};
    };
    connection->onState = [current, title, weakLink](ConnectionState newState) {
        if (auto [service, connection] = current(); service)
            service->handleCandidateState(newState, connection, title, weakLink);
    };
    // Nothing of the session runs on the candidate before it takes over: only its sign-in counts.
    connection->onMessage = [current, mac, mode, title](const RemoteMessage& message) {
        if (!std::holds_alternative<RemoteMessage::Authorized>(message.value)) return;
        // Copies: the hand-over replaces this very callback, and with it what it holds.
        if (auto [service, connection] = current(); service)
            service->handOver(connection, FoundMac(mac), PeerConnection::Mode(mode), std::string(title));
    };
    connection->start();
}

void ClientService::handleCandidateState(ConnectionState newState, const std::shared_ptr<PeerConnection>& connection,
                                         const std::string& title, const std::weak_ptr<kelderin::ByteLink>& link) {
    if (!connection || connection != candidate) return;
    if (newState == ConnectionState::disconnected || newState == ConnectionState::failed) {
        candidate = nullptr;
        switchingTo = std::nullopt;
        if (peer) {
            const std::string mac = connectedMac().value_or("the Mac");
            std::string reason = mac + " didn't answer on " + word(title);
            if (RouteKind::fromTitle(title) == RouteKind::relay) {
                if (const auto relayLink = std::dynamic_pointer_cast<kelderin::WebSocketByteLink>(link.lock()))
                    if (const auto closeReason = relayLink->closeReason()) reason = relayCloseText(*closeReason);
            }
            noteRoute("Couldn't switch: " + reason + " · still on " +
                      (connectionRoute() ? word(*connectionRoute()) : std::string("this route")));
            return;
        }
        // The live session ended while the candidate dialled: the switch was its last hope.
        if (!userEnded && assignedMac()) {
            reconnectAttempts = 0;
            scheduleRedial(*assignedMac());
        }
        return;
    }
    if (newState != ConnectionState::connected) return;
    // Only the Mac of the live session may take it over: another paired Mac answering on the new route would
    // otherwise inherit the session.
    const auto& key = connection->peerIdentityKey();
    const bool trusted = key && trust_.device(*key).has_value();
    const bool sameMac = candidateMacID && connection->peerDeviceID() == candidateMacID;
    if (!trusted || !sameMac) {
        // A sign-in already on its way from it takes over nothing.
        connection->onMessage = nullptr;
        connection->close("unknown Mac");
    }
}

void ClientService::handOver(const std::shared_ptr<PeerConnection>& connection, const FoundMac& mac,
                             const PeerConnection::Mode& mode, const std::string& title) {
    if (handlingState) {
        deferredHandOver = [this, connection, mac, mode, title] {
            if (candidate == connection) handOver(connection, mac, mode, title);
        };
        return;
    }
    const bool keep = streaming() || resumeStreamOnReconnect;
    if (const auto old = peer) {
        // Its end is no drop and no session end: the session goes on over the new connection.
        old->onState = nullptr;
        old->onMessage = nullptr;
        old->onVideo = nullptr;
        old->onChannel = nullptr;
        old->close("moved to " + title);
    }
    candidate = nullptr;
    switchingTo = std::nullopt;
    if (streaming()) stopStreamLocally(true);
    files_->detach();
    peer = connection;
    macID = connection->peerDeviceID();
    lastTarget = Target{mac, mode};
    pendingRoute = title;
    state = ConnectionState::connected;
    attach(connection, mac, mode);
    // Noted once the new connection is the live one, so the route log line reaches the Mac over it.
    noteRoute("Now on " + word(title));
    resumeStreamOnReconnect = keep;
    didSignIn(mac.name);
}

void ClientService::reconnectOverWiFi() {
    if (!connectedMac()) return;
    const auto& devices = paired();
    const auto mac = std::find_if(devices.begin(), devices.end(),
                                  [&](const kelderin::TrustedDevice& device) { return device.name() == *connectedMac(); });
    if (mac == devices.end()) return;
    const kelderin::TrustedDevice chosen = *mac;
    connect(chosen, Route::wifi, true);
}

void ClientService::considerWiFiHandoff() {
    if (!authorized() || userEnded || !connectedMac()) return;
    bool wantWiFi = false;
    const bool macInSight = std::any_of(macs().begin(), macs().end(),
                                        [&](const FoundMac& mac) { return mac.name == *connectedMac(); });
    if (!isOnWiFiRoute() && onWiFi && macInSight) {
        if (planChoice == kelderin::RouteChoice::only(RouteKind::relay)) {
            logStep("Not moving to Wi-Fi: " + std::string(RouteKind::relayName) + " was picked");
            return;
        }
        wantWiFi = true;
    }
    if (!handoffRoute && !candidate) {
        if (isOnWiFiRoute() && !onWiFi) {
            switchRoute(Route::automatic);
            return;
        }
        if (wantWiFi) {
            logStep("Wi-Fi and Mac in sight: moving to Wi-Fi");
            switchRoute(Route::wifi);
        }
        return;
    }
    logStep("Route change waits: a switch is still open");
}

// Keep-alive.

std::uint64_t ClientService::nowMs() const {
    return static_cast<std::uint64_t>(std::max(0.0, std::floor(env_.clock->now() * 1000.0)));
}

void ClientService::startPing() {
    if (pingTimer) pingTimer->cancel();
    armPingTimer();
    lastPongMs = nowMs();
    lastPongMonotonic = env_.clock->monotonic();
    if (peer) peer->send({RemoteMessage::Ping{nowMs()}});
}

void ClientService::armPingTimer() {
    pingTimer = env_.mainQueue->postAfter(pingInterval, [weak = QPointer<ClientService>(this)] {
        if (!weak) return;
        // Armed before the tick, so a tick that ends the session also cancels the next one.
        weak->armPingTimer();
        weak->pingTick();
    });
}

std::int64_t ClientService::silentFor() const {
    return static_cast<std::int64_t>(std::floor((env_.clock->monotonic() - lastPongMonotonic) * 1000.0));
}

void ClientService::pingTick() {
    if (!peer) return;
    if (authorized() && silentFor() > silenceLimitMs) {
        lastPongMs = nowMs();
        lastPongMonotonic = env_.clock->monotonic();
        dropReason = "Mac stopped answering";
        // The session end and the redial follow from the connection's report.
        peer->close("no answer from Mac");
        return;
    }
    peer->send({RemoteMessage::Ping{nowMs()}});
    const bool stale = authorized() && silentFor() > staleLimitMs;
    if (linkStale() != stale) linkStale = stale;
    refreshLiveActivityLine();
}

void ClientService::handlePong(std::uint64_t nonce) {
    const std::uint64_t now = nowMs();
    lastPongMs = now;
    lastPongMonotonic = env_.clock->monotonic();
    // A nonce ahead of the clock (set back while the ping was out) gives no round trip to judge the route by.
    if (nonce > now) return;
    const auto roundTrip = static_cast<std::int64_t>(std::min<std::uint64_t>(now - nonce, std::numeric_limits<std::int64_t>::max()));
    roundTripMs = roundTrip;
    if (roundTrip <= slowRoundTripMs) {
        slowPings = 0;
        return;
    }
    ++slowPings;
    if (slowPings < slowPingsToMove) return;
    // A user who picked the relay keeps it.
    if (planChoice == kelderin::RouteChoice::only(RouteKind::relay)) return;
    const auto report = linkReport();
    if (!report || report->method == kelderin::LinkReport::Method::wifi || !onWiFi || !connectedMac()) return;
    const bool macInSight = std::any_of(macs().begin(), macs().end(),
                                        [&](const FoundMac& mac) { return mac.name == *connectedMac(); });
    if (!macInSight) return;
    slowPings = 0;
    clipboardNotice = std::string("Slow route — moving to Wi-Fi");
    reconnectOverWiFi();
}

}  // namespace dunmere

namespace dunmere {

// Cloud address lookup.

void ClientService::lookUpAddress(const kelderin::TrustedDevice& mac) {
    remoteLookupStatus = "Looking up " + mac.name() + " in iCloud…";
    resolver->resolve(kelderin::DeviceIdentity::fingerprint(mac.publicKey()),
                      [weak = QPointer<ClientService>(this), mac](const AddressLookup::Result& result) {
                          if (weak) weak->finishLookup(mac, result);
                      });
}

void ClientService::finishLookup(const kelderin::TrustedDevice& mac, const AddressLookup::Result& result) {
    remoteLookupStatus = std::nullopt;
    if (const auto* error = std::get_if<AddressLookup::Error>(&result)) {
        if (reconnecting()) scheduleRedial(mac.name());
        else problem = kelderin::LinkProblem{kelderin::LinkProblem::Kind::unreachable, cloudErrorText(*error, mac.name())};
        return;
    }
    const auto& endpoint = std::get<AddressLookup::Endpoint>(result);
    const std::string id = kelderin::DeviceIdentity::fingerprint(mac.publicKey());
    const std::string address =
        QString::fromStdString(endpoint.host + ":" + std::to_string(endpoint.port)).trimmed().toStdString();
    // A store that refuses the write leaves the old addresses; the steps come from what the list holds.
    try {
        trust_.update(id, [&](kelderin::TrustedDevice& device) {
            device.remoteAddress = address.empty() ? std::nullopt : std::optional(address);
        });
    } catch (const std::exception&) {
    }
    paired = trust_.devices();
    try {
        trust_.update(id, [&](kelderin::TrustedDevice& device) { device.remoteIPv6 = endpoint.ipv6; });
    } catch (const std::exception&) {
    }
    paired = trust_.devices();
    const auto& devices = paired();
    const auto dev = std::find_if(devices.begin(), devices.end(), [&](const kelderin::TrustedDevice& device) {
        return kelderin::DeviceIdentity::fingerprint(device.publicKey()) == id;
    });
    // Forgotten meanwhile.
    if (dev == devices.end()) return;
    planMac = *dev;
    std::vector<kelderin::ConnectPlan::Step> steps;
    for (const RouteKind kind : {RouteKind::ipv6, RouteKind::ipv4})
        if (target(kind, *planMac)) steps.push_back({kind, cloudStepTimeout});
    planSteps = std::move(steps);
    dialNext();
}

std::string ClientService::cloudErrorText(const AddressLookup::Error& error, const std::string& name) {
    using Kind = AddressLookup::Error::Kind;
    switch (error.kind) {
    case Kind::notPublished: return LinkTexts::notPublished(name).text;
    case Kind::malformed: return LinkTexts::addressCorrupted(name).text;
    case Kind::iCloudUnavailable: return LinkTexts::cloudUnreachable(error.reason).text;
    }
    return LinkTexts::cloudUnreachable(error.reason).text;
}

}  // namespace dunmere
