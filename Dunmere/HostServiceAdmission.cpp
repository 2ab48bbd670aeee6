// Admission: arrivals shaking hands side by side, the limiters in front of them, and the decision that turns
// one of them into the session, with the session's start and end.
#include "Dunmere/HostService.h"

#include "Dunmere/ClaudeAlertRelay.h"
#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/ConnectedNotice.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/security/SessionPolicy.h"

#include <QHostAddress>
#include <QPointer>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

namespace dunmere {

using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
namespace SessionPolicy = kelderin::SessionPolicy;

namespace {

// A recap is the newest 12 of the journal's newest 40 display lines.
constexpr std::size_t recapSource = 40;
constexpr std::size_t recapLines = 12;

}  // namespace

std::string HostService::endpointText(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return "IPv4 " + QHostAddress(v4).toString().toStdString();
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        QHostAddress bare(address);
        bare.setScopeId({});
        return "IPv6 " + bare.toString().toStdString();
    }
    return address.toString().toStdString();
}

namespace {

// The peer's address in its IPv6 form; the relay's arrivals share the unspecified address.
kelderin::SourceLimiter::Address addressBytes(const QHostAddress* address) {
    kelderin::SourceLimiter::Address bytes{};
    if (!address) return bytes;
    const Q_IPV6ADDR v6 = address->toIPv6Address();
    std::copy(std::begin(v6.c), std::end(v6.c), bytes.begin());
    return bytes;
}

}  // namespace

bool HostService::familiar(const kelderin::SourceLimiter::Address& address) const {
    return std::find(familiar_.begin(), familiar_.end(), address) != familiar_.end();
}

void HostService::rememberFamiliar(const kelderin::SourceLimiter::Address& address) {
    // The relay's arrivals carry no address of their own.
    if (address == kelderin::SourceLimiter::Address{}) return;
    std::erase(familiar_, address);
    familiar_.push_front(address);
    if (familiar_.size() > maxFamiliarAddresses) familiar_.pop_back();
}

bool HostService::arrivalAllowed(const kelderin::SourceLimiter::Address& address, bool remote) {
    if (!remote) return true;
    const double now = env_.clock->monotonic();
    const bool known = familiar(address);
    // Looked at before the source's own limiter counts the attempt, so that a network or the whole port being
    // shut costs no source its allowance; the source's limiter comes first among those that record, so that one
    // busy source spends its own allowance and not its network's.
    if (!known && !(remoteNetworks_.mayAllow(address, now) && remoteArrivals_.used(now) < remoteArrivals_.limit()))
        return false;
    if (!remoteAttempts_.allow(address, now)) return false;
    return known || (remoteNetworks_.allow(address, now) && remoteArrivals_.allow(now));
}

void HostService::acceptConnection(std::shared_ptr<kelderin::ByteLink> link, bool remote, Route route,
                                   const QHostAddress* endpoint) {
    if (!identity_) return link->cancel();
    // Each source spends its own allowance, so a flood from one address never keeps the owner out; a flood
    // from many is held to the aggregate rates, which an address a paired device used lately skips.
    const auto address = addressBytes(endpoint);
    const bool allowed = arrivalAllowed(address, remote);
    const auto verdict = SessionPolicy::incoming(
        {.currentPeer = peer_ != nullptr, .remote = remote, .limiterAllowed = allowed});
    if (!allowed || std::holds_alternative<SessionPolicy::Incoming::Reject>(verdict.value)) {
        link->cancel();
        return turnedAway();
    }
    // Taken or challenging, it first shakes hands beside the others: one that never finishes blocks no one.
    // Neighbours on a home network share a /64, so there each address is a source of its own.
    const auto source = remote ? kelderin::SourceLimiter::source(address) : address;
    makeRoomForArrival(source, remote);
    auto connection = makeConnection(std::move(link), remote);
    std::string shown;
    if (remote) shown = endpoint ? endpointText(*endpoint) : std::string(kelderin::rawValue(Route::relay));
    arrivals_.push_back({connection, remote, route, std::move(shown), source, address, env_.clock->monotonic()});
    connection->onState = [self = QPointer(this), weak = std::weak_ptr(connection)](ConnectionState state) {
        if (auto connection = weak.lock(); self && connection) self->arrivalState(connection, state);
    };
    connection->start();
}

std::vector<std::shared_ptr<PeerConnection>> HostService::arrivals() const {
    std::vector<std::shared_ptr<PeerConnection>> connections;
    for (const Arrival& arrival : arrivals_) connections.push_back(arrival.connection);
    for (const auto& [_, arrival] : finished_) connections.push_back(arrival.connection);
    return connections;
}

void HostService::setFinishedApart() {
    auto kept = arrivals_.begin();
    for (auto at = arrivals_.begin(); at != arrivals_.end(); ++at) {
        if (at->connection->handshakeDone()) finished_.emplace(at->connection.get(), std::move(*at));
        else if (kept++ != at) *std::prev(kept) = std::move(*at);
    }
    arrivals_.erase(kept, arrivals_.end());
}

bool HostService::arrivalProtected(const Arrival& arrival, double now) const {
    const auto heard = arrival.connection->firstHeardAt();
    return heard ? now - *heard < arrivalGrace : now - arrival.arrivedAt < silentGrace;
}

void HostService::makeRoomForArrival(const kelderin::SourceLimiter::Address& source, bool remote) {
    // One whose handshake has finished is out of the reckoning from that moment, on its own thread: it is
    // neither pushed out nor counted while its report is on its way to this queue. One finishing while this runs
    // may still be chosen, and then carries on all the same (see below).
    setFinishedApart();
    const auto inPool = [&](const Arrival& a) { return a.remote == remote; };
    // The pool's sources, sorted once: a flood keeps the pool full, and each of its connections is ranked here.
    std::vector<kelderin::SourceLimiter::Address> sources;
    sources.reserve(arrivals_.size());
    for (const Arrival& arrival : arrivals_)
        if (inPool(arrival)) sources.push_back(arrival.source);
    std::ranges::sort(sources);
    const auto fromSource = [&](const kelderin::SourceLimiter::Address& key) {
        const auto same = std::ranges::equal_range(sources, key);
        return std::ptrdiff_t(same.size());
    };
    const std::size_t inUse = sources.size();
    // A source at its cap makes room among its own arrivals; a newcomer to a full pool, among everyone's.
    const bool sourceFull = std::size_t(fromSource(source)) >= maxArrivalsPerSource;
    if (!sourceFull && inUse < maxArrivals) return;
    // A phone's first frame arrives whole within a round trip of its first byte, and its first byte with its
    // connection: only an arrival whose first byte came within the grace, or that is younger than the silent
    // grace and says nothing yet, may still be one making progress (the owner's phone is silent to the host until
    // its hello has been read: were that moment unprotected, an attack's fresh arrivals would push it out). Those
    // past it go first, of the source that has cost the pool most lately first (see arrivalLost), then of the
    // busiest source, so that many sources cannot push one lone phone out, then the oldest. Among protected ones
    // what a source cost earlier counts for nothing: a phone that once lost a dial is then one more lone source.
    // When every candidate is protected, room is made all the same by that order: a full pool never turns a
    // newcomer away, which would let a few connections that each sent a few bytes keep everyone out.
    const double now = env_.clock->monotonic();
    const auto& costs = arrivalCosts_[remote];
    const auto rank = [&](const Arrival& a) {
        const bool guarded = arrivalProtected(a, now);
        return std::tuple(guarded, guarded ? 0.0 : -costs.tally(a.source, now), -fromSource(a.source));
    };
    std::optional<std::size_t> victim;
    std::tuple<bool, double, std::ptrdiff_t> lowest;
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        if (!inPool(arrivals_[i]) || (sourceFull && arrivals_[i].source != source)) continue;
        if (const auto r = rank(arrivals_[i]); !victim || r < lowest) {
            victim = i;
            lowest = r;
        }
    }
    if (!victim) return;
    const auto old = arrivals_[*victim].connection;
    arrivalLost(arrivals_[*victim]);
    Arrival kept = std::move(arrivals_[*victim]);
    kept.connection = nullptr;
    arrivals_.erase(arrivals_.begin() + std::ptrdiff_t(*victim));
    // Its handshake may finish on its own thread before the drop reaches it: it then carries on as any finished
    // one, never pushed out after the fact.
    old->onState = [self = QPointer(this), weak = std::weak_ptr(old), kept](ConnectionState state) {
        auto connection = weak.lock();
        if (!self || !connection || state != ConnectionState::connected) return;
        Arrival arrival = kept;
        arrival.connection = connection;
        HostService* host = self;
        host->arrivals_.push_back(std::move(arrival));
        // Replacing the handler ends this one: nothing of it is used after.
        connection->onState = [self, weak](ConnectionState state) {
            if (auto connection = weak.lock(); self && connection) self->arrivalState(connection, state);
        };
        host->arrivalState(connection, state);
    };
    old->abandon();
}

void HostService::arrivalLost(const Arrival& arrival) {
    // Only an arrival that stalled past its grace is charged: one pushed out while still protected may be the
    // owner's phone pushed by an attack's churn, and one whose handshake finished completed what it began. Time
    // alone makes a stall, so churn cannot charge a source that is not itself stalling; and a phone charged by a
    // dial it truly lost is weighed by it only against others that stall (see makeRoomForArrival).
    const double now = env_.clock->monotonic();
    if (!arrival.connection->handshakeDone() && !arrivalProtected(arrival, now))
        arrivalCosts_[arrival.remote].charge(arrival.source, now);
    turnedAway();
}

HostService::Connection HostService::makeConnection(std::shared_ptr<kelderin::ByteLink> link, bool remote) {
    // A remote knock must open under a link key that existed when its connection arrived.
    PeerConnection::Mode mode = PeerConnection::Open{};
    if (remote) mode = PeerConnection::StealthHost{[keys = trust_.linkKeys()] { return keys; }, replay_};
    auto connection =
        PeerConnection::create(std::move(link), kelderin::Handshake::Role::host, *identity_, std::move(mode),
                               {env_.peerQueue ? env_.peerQueue() : nullptr, env_.mainQueue, env_.clock});
    connection->screen = [screen = screen_, remote](const std::string& deviceID, kelderin::ByteView identityKey,
                                                    const std::optional<kelderin::Bytes>& linkKey)
        -> std::optional<PeerConnection::Refusal> {
        auto reject = screen->screen(deviceID, identityKey, linkKey, remote);
        if (!reject) return std::nullopt;
        return PeerConnection::Refusal{std::move(reject->reason), std::move(reject->log)};
    };
    return connection;
}

void HostService::arrivalState(const Connection& connection, ConnectionState state) {
    if (state != ConnectionState::connected && state != ConnectionState::disconnected &&
        state != ConnectionState::failed)
        return;
    std::optional<Arrival> taken;
    if (const auto found = finished_.find(connection.get()); found != finished_.end()) {
        taken = std::move(found->second);
        finished_.erase(found);
    } else if (const auto found = std::find_if(arrivals_.begin(), arrivals_.end(),
                                               [&](const Arrival& a) { return a.connection == connection; });
               found != arrivals_.end()) {
        taken = std::move(*found);
        arrivals_.erase(found);
    }
    if (!taken) return;
    const Arrival& arrival = *taken;
    if (state != ConnectionState::connected) {
        // Turned away by the screen on its own thread: what the host would have logged had it refused it here.
        if (const auto& refusal = connection->refusal()) {
            if (arrival.remote) log("Remote connection in from " + arrival.endpoint);
            if (!refusal->note.empty()) peerLog(refusedKind, refusal->note);
        } else {
            arrivalLost(arrival);
        }
        return;
    }
    // Only a knock that opened under a paired device's key makes a remote arrival worth a line.
    if (arrival.remote) log("Remote connection in from " + arrival.endpoint);
    const auto verdict = SessionPolicy::incoming({.currentPeer = peer_ != nullptr, .remote = arrival.remote});
    if (std::holds_alternative<SessionPolicy::Incoming::Challenge>(verdict.value))
        return takeOverRoute(connection, arrival.remote, arrival.route, arrival.address);
    // Admission is decided before the newcomer takes the slot: a device turned away never holds the session,
    // not even while its goodbye is written, so strangers finishing handshakes cannot stand in the owner's way.
    // The screen let it through a moment ago; what changed since (pairing closed, a session began) is decided here.
    std::optional<SessionPolicy::Admission> admission;
    if (connection->peerIdentityKey()) {
        admission = decideAdmission(connection, arrival.remote, /*screened=*/true);
        if (const auto* reject = std::get_if<SessionPolicy::Admission::Reject>(&admission->value)) {
            connection->onState = nullptr;
            return refuse(connection, *reject);
        }
    }
    installPeer(connection, arrival.remote, arrival.route, arrival.address);
    publish(state_, ConnectionState::connected, &HostService::stateChanged);
    admit(connection, std::move(admission));
}

void HostService::turnedAway() {
    ++turnedAway_;
    if (turnedAwayTimer_) return;
    turnedAwayTimer_ = env_.mainQueue->postAfter(turnedAwayInterval, [self = QPointer(this)] {
        if (!self) return;
        self->turnedAwayTimer_.reset();
        const int count = std::exchange(self->turnedAway_, 0);
        self->log("Turned away " + std::to_string(count) + (count == 1 ? " connection" : " connections") +
                  " that did not finish a handshake in the last minute");
    });
}

void HostService::installPeer(const Connection& connection, bool remote, Route route,
                              const kelderin::SourceLimiter::Address& address) {
    remotePeer_ = remote;
    pendingRoute_ = route;
    peerAddress_ = address;
    // Its device is wanted (paired, pairing or taking over): only now does it take threads of its own.
    connection->settle();
    screen_->setSessionHolder(connection->peerIdentityKey());
    const std::weak_ptr<PeerConnection> weak = connection;
    connection->onState = [self = QPointer(this), weak](ConnectionState state) {
        if (auto connection = weak.lock(); self && connection) self->handlePeerState(connection, state);
    };
    connection->onMessage = [self = QPointer(this), weak](const RemoteMessage& message) {
        if (auto connection = weak.lock(); self && connection) self->handleMessage(connection, message);
    };
    peer_ = connection;
}

void HostService::handlePeerState(const Connection& connection, ConnectionState state) {
    if (connection != peer_) return;
    publish(state_, state, &HostService::stateChanged);
    // A peer is installed once its handshake has completed: from then on it can only end.
    if (state == ConnectionState::disconnected || state == ConnectionState::failed)
        endSession(state == ConnectionState::failed, /*quiet=*/false);
}

SessionPolicy::Admission HostService::decideAdmission(const Connection& connection, bool remote, bool screened) {
    const auto device = trust_.device(*connection->peerIdentityKey());
    // Only unknown local devices count against the limiter, once.
    const bool allowed = remote || device || screened || screen_->allowUnknown();
    std::optional<SessionPolicy::DeviceFacts> facts;
    if (device) facts = SessionPolicy::DeviceFacts{device->name(), device->linkKey};
    return SessionPolicy::admission({.remote = remote,
                                     .device = std::move(facts),
                                     .matchedLinkKey = connection->matchedLinkKey(),
                                     .pairingOpen = gate_.isOpen(),
                                     .limiterAllowed = allowed});
}

void HostService::refuse(const Connection& connection, const SessionPolicy::Admission::Reject& reject) {
    const std::string id = connection->peerDeviceID().value_or("?");
    peerLog(refusedKind, reject.log == "Rejected unpaired device" ? reject.log + " " + id : reject.log);
    connection->close(reject.reason);
}

void HostService::admit(const Connection& connection, std::optional<SessionPolicy::Admission> decided) {
    const auto& key = connection->peerIdentityKey();
    if (!key) return connection->close("closed");
    publish(peerID_, connection->peerDeviceID(), &HostService::peerIDChanged);
    const std::string id = connection->peerDeviceID().value_or("?");
    const auto verdict = decided ? std::move(*decided) : decideAdmission(connection, remotePeer_);
    using Admission = SessionPolicy::Admission;
    if (const auto* authorize = std::get_if<Admission::Authorize>(&verdict.value)) {
        connection->send(RemoteMessage::Authorized{});
        sessionAuthorized(authorize->deviceName);
        if (!remotePeer_ && connection == peer_) {
            sendRemoteAccess(connection);
            sendWakeInfo(connection);
        }
    } else if (const auto* reject = std::get_if<Admission::Reject>(&verdict.value)) {
        refuse(connection, *reject);
    } else {
        log("Unpaired device " + id + " is trying to pair");
        startDeadline("no pairing code received", pairingCodeDeadline);
    }
}

void HostService::sessionAuthorized(const std::string& name) {
    cancelDeadline();
    publish(authorized_, true, &HostService::authorizedChanged);
    rememberFamiliar(peerAddress_);
    slowMenusLogged_ = false;
    searches_ = kelderin::RateLimiter(searchesPerWindow, searchWindow);
    // Only what the agent writes from now on reaches this session.
    if (claudeRelay_) claudeRelay_->beginSession(env_.clock->now());
    publish(peerRoute_, std::optional(pendingRoute_), &HostService::peerRouteChanged);
    applyPermissions();
    if (peer_) {
        auto lines = journal_.recent(recapSource);
        if (lines.size() > recapLines) lines.erase(lines.begin(), lines.end() - recapLines);
        peer_->send(RemoteMessage::Recap{std::move(lines)});
        peer_->send(RemoteMessage::Health{env_.readHealth()});
    }
    clipboard_->send = [self = QPointer(this)](const std::string& text) {
        if (self && self->peer_) self->peer_->send(RemoteMessage::Clipboard{text});
    };
    clipboard_->sendImage = [self = QPointer(this)](const std::filesystem::path& file) {
        if (self) self->sendClipboardImage(file);
    };
    clipboard_->start();
    publish(peerName_, std::optional(name), &HostService::peerNameChanged);
    updateKeepAwake();
    log("Session authorized for " + name);
    notifyConnected(*env_.notifier, name);
}

void HostService::applyPermissions() {
    if (!peer_ || !peer_->peerIdentityKey()) return;
    const auto device = trust_.device(*peer_->peerIdentityKey());
    publish(peerAllowed_, device ? device->effectivePermissions() : kelderin::Permissions(),
            &HostService::peerAllowedChanged);
    files_->shouldAccept = [self = QPointer(this)](const kelderin::FileTransfer::Manifest& manifest,
                                                   std::function<void(bool)> reply) {
        if (!self) return reply(false);
        self->offerFile(manifest, std::move(reply));
    };
    files_->onFile = [self = QPointer(this)](const std::filesystem::path& file,
                                             const kelderin::FileTransfer::Manifest& manifest) {
        if (self) self->onFile(file, manifest);
    };
    env_.terminal->send = [self = QPointer(this)](const std::string& device, const kelderin::TerminalMessage& message) {
        if (self) self->sendTerminal(device, message);
    };
    env_.terminal->log = [self = QPointer(this)](const std::string& text) {
        if (self) self->peerLog("terminal", text);
    };
    env_.terminal->unsent = [self = QPointer(this)](const std::string& device) -> std::size_t {
        if (!self || !self->authorized_ || !self->peer_ || self->peerID_ != device) return 0;
        return self->peer_->unsent();
    };
    const std::weak_ptr<PeerConnection> weak = peer_;
    peer_->onChannel = [self = QPointer(this), weak](kelderin::Channel channel, kelderin::Bytes data) {
        if (auto connection = weak.lock(); self && connection) self->handleChannel(connection, channel, data);
    };
    if (peerAllowed_.contains(kelderin::Permissions::files)) {
        files_->attach(
            [weak](kelderin::Bytes message) {
                if (auto connection = weak.lock()) connection->sendChannel(kelderin::Channel::files, message);
            },
            peer_->peerDeviceID().value_or("?"),
            // Files share the connection with the picture, pings and messages, and wait while it is full or its
            // path queues: the TCP socket's own round trip, else (the relay's WebSocket) the stream's pings.
            [weak, self = QPointer(this)]() -> kelderin::FileDesk::LinkLoad {
                const auto connection = weak.lock();
                if (!connection || !self) return {};
                kelderin::FileDesk::LinkLoad load;
                load.unsent = connection->unsent();
                load.videoFrames = connection->videoBacklog();
                load.videoBytes = connection->videoBytes();
                const std::int64_t now = std::int64_t(self->env_.clock->now() * 1000);
                const auto timing = connection->timing();
                if (timing) {
                    load.queueDelay = timing->queueDelay();
                    load.rate = timing->deliveryRate;
                    load.carried = timing->carriedRate;
                }
                if (!self->streamer_) return load;
                self->delay_->with([&](kelderin::LinkDelay& d) {
                    load.slow = d.isSlow(now);
                    const auto current = d.current(now);
                    if (!timing && current && d.bestMs) load.queueDelay = double(*current - *d.bestMs) / 1000;
                });
                return load;
            });
    }
}

void HostService::endSession(bool failed, bool quiet) {
    stopStream();
    env_.curtain->hide();
    if (auto timer = std::exchange(healthTimer_, nullptr)) timer->cancel();
    if (!quiet && peerID_ && guestIDs_.erase(*peerID_)) {
        try {
            trust_.remove(*peerID_);
            log("Helper removed after their session");
        } catch (const std::exception& error) {
            // Still trusted, so still listed: say so rather than claim it is gone.
            log("Couldn't remove the helper " + *peerID_ + " after their session: " + error.what());
        }
        publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    }
    files_->detach();
    if (peerID_) env_.terminal->detach(*peerID_);
    publish(peerRoute_, std::optional<Route>(), &HostService::peerRouteChanged);
    // Every offer still waiting is refused, the one on show first.
    auto waiting = std::exchange(waitingOffers_, {});
    if (fileOffer_) {
        auto offer = std::exchange(fileOffer_, std::nullopt);
        Q_EMIT fileOfferChanged();
        if (offer->reply) offer->reply(false);
    }
    for (auto& offer : waiting)
        if (offer.reply) offer.reply(false);
    // The end of a session never authorized is one more line a stranger could cause at will.
    if (!quiet) {
        const std::string line = failed ? "Connection failed" : "iPhone disconnected";
        if (authorized_) log(line);
        else peerLog(refusedKind, line);
    }
    cancelDeadline();
    peer_ = nullptr;
    screen_->setSessionHolder(std::nullopt);
    remotePeer_ = false;
    publish(peerID_, std::optional<std::string>(), &HostService::peerIDChanged);
    publish(peerName_, std::optional<std::string>(), &HostService::peerNameChanged);
    publish(authorized_, false, &HostService::authorizedChanged);
    publish(peerAllowed_, kelderin::Permissions(), &HostService::peerAllowedChanged);
    updateKeepAwake();
    clipboard_->stop();
    publish(approval_, std::optional<ApprovalRequest>(), &HostService::approvalChanged);
    pendingTrust_.reset();
    if (!quiet) {
        // One phone's stream choices never carry over to the next session; a takeover by the same phone
        // keeps them.
        soundWanted_->set(true);
        selectedDisplay_.reset();
        lastMaxPixelWidth_ = 1920;
        streamFPS_ = 30;
        streamTenBit_ = false;
    }
}

void HostService::takeOverRoute(const Connection& connection, bool remote, Route route,
                                const kelderin::SourceLimiter::Address& address) {
    const auto& current = peer_->peerIdentityKey();
    const auto& incoming = connection->peerIdentityKey();
    if (current && incoming && *current == *incoming) {
        log("Same iPhone came back over " + std::string(kelderin::rawValue(route)) + "; switching to it");
        auto old = peer_;
        old->onState = nullptr;
        old->onMessage = nullptr;
        old->close("replaced by a new route");
        endSession(/*failed=*/false, /*quiet=*/true);
        installPeer(connection, remote, route, address);
        publish(state_, ConnectionState::connected, &HostService::stateChanged);
        return admit(connection);
    }
    if (!remote) peerLog(refusedKind, kelderin::ArrivalScreen::oneSessionText);
    connection->onState = nullptr;
    connection->close("one session at a time");
}

void HostService::startDeadline(const std::string& reason, double seconds) {
    cancelDeadline();
    deadline_ = env_.mainQueue->postAfter(seconds, [self = QPointer(this), reason] {
        if (!self || self->authorized_) return;
        self->deadline_.reset();
        self->log("Disconnected: " + reason);
        self->publish(self->approval_, std::optional<ApprovalRequest>(), &HostService::approvalChanged);
        if (self->peer_) self->peer_->close(reason);
    });
}

void HostService::cancelDeadline() {
    if (auto timer = std::exchange(deadline_, nullptr)) timer->cancel();
}

}  // namespace dunmere
