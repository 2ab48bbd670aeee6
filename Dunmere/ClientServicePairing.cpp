#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/LinkTexts.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/Stealth.h"

#include <algorithm>

namespace dunmere {

namespace {

using kelderin::ConnectionState;
using kelderin::PeerConnection;

}  // namespace

void ClientService::forget(const kelderin::TrustedDevice& mac) {
    const std::string id = kelderin::DeviceIdentity::fingerprint(mac.publicKey());
    try {
        trust_.remove(id);
    } catch (const std::exception&) {
        // The list shows what the store still holds; the next removal tries again.
    }
    paired = trust_.devices();

    const bool current = macID() ? *macID() == id : connectedMac() && connectedMac()->starts_with(mac.name());
    if (!current) return;
    userEnded = true;
    stopTrying();
    stopStreamLocally(false);
    if (peer) peer->close(removedReason);
}

void ClientService::handlePairingOutcome(PeerConnection& connection, const FoundMac& dialTarget) {
    const auto& key = connection.peerIdentityKey();
    const auto& hash = connection.transcriptHash();
    // A connection refused here is heard no more: an `authorized` already on its way signs nothing in.
    const auto refuse = [&connection](std::string reason) {
        connection.onMessage = nullptr;
        connection.close(std::move(reason));
    };
    if (!key || !hash) {
        refuse("closed");
        return;
    }
    macID = connection.peerDeviceID();

    if (invite && inviteTried.count(dialTarget.name) > 0) {
        if (kelderin::PairingInvite::hostKeyHashOf(*key) == invite->hostKeyHash) {
            if (invite->isExpired(kelderin::Date::now(*env_.clock))) {
                problem = LinkTexts::pairingCodeExpired();
                refuse("code expired");
                return;
            }
            std::string name = env_.deviceName();
            if (name.empty()) name = "Mac";
            connection.send({kelderin::RemoteMessage::PairRequest{kelderin::Pairing::proof(invite->secret, *hash),
                                                                   std::move(name)}});
            verificationCode = kelderin::Pairing::verificationCode(*hash);
            pairingAskedOn = connection.weak_from_this();
            return;
        }
        const bool untriedLeft = std::any_of(macs().begin(), macs().end(),
                                             [&](const FoundMac& mac) { return inviteTried.count(mac.name) == 0; });
        if (untriedLeft) tryNextMacForInvite = true;
        else problem = LinkTexts::noMacMatchesCode();
        refuse("fingerprint mismatch");
        return;
    }

    const auto device = trust_.device(*key);
    // A plan dials one paired Mac: another paired Mac answering under its name (on the local network any
    // service may take any name) is no sign-in to the Mac that was asked for.
    const bool planned = !planMac || (device && device->publicKey() == planMac->publicKey());
    if (device && planned) {
        connectedMac = device->name();
        assignedMac = device->name();
        return;
    }
    const auto& devices = paired();
    const std::string name = planMac ? planMac->name() : dialTarget.name;
    const bool known = std::any_of(devices.begin(), devices.end(),
                                   [&](const kelderin::TrustedDevice& mac) { return mac.name() == name; });
    problem = known ? LinkTexts::identityChanged(name) : LinkTexts::notPaired(dialTarget.name);
    refuse("unknown Mac");
}

// Discovery.

void ClientService::startBrowsing() {
    hidden.clear();
    if (browser) browser->stop();
    browser = env_.makeBrowser();
    const QPointer<ClientService> weak(this);
    browser->browse(
        "_farlink._tcp",
        [weak](std::vector<platform::FoundService> results) {
            if (weak) weak->handleBrowseResults(std::move(results));
        },
        [weak](platform::ServiceBrowser::State browserState) {
            if (weak) weak->handleBrowserState(browserState);
        });
    if (!peer) state = ConnectionState::discovering;
}

void ClientService::handleBrowseResults(std::vector<platform::FoundService> results) {
    std::vector<FoundMac> found;
    for (auto& service : results) {
        if (hidden.count(service.name) > 0) continue;
        std::string name = service.name;
        found.push_back({std::move(name), std::move(service)});
    }
    std::stable_sort(found.begin(), found.end(), [](const FoundMac& a, const FoundMac& b) { return a.name < b.name; });
    macs = std::move(found);
    matchInvite();
    considerWiFiHandoff();
}

void ClientService::handleBrowserState(const platform::ServiceBrowser::State& browserState) {
    if (browserState.kind == platform::ServiceBrowser::State::Kind::ready) {
        browsing = true;
        // The daemon is back: the search it stopped runs again.
        if (problem() && problem()->kind == kelderin::LinkProblem::Kind::localNetwork) problem = std::nullopt;
        return;
    }
    browsing = false;
    problem = LinkTexts::localNetwork(browserState.error);
}

bool ClientService::isInSight(const kelderin::TrustedDevice& mac) const {
    return std::any_of(macs().begin(), macs().end(), [&](const FoundMac& found) { return found.name == mac.name(); });
}

void ClientService::matchInvite() {
    if (!invite || peer) return;
    std::vector<const FoundMac*> untried;
    for (const auto& mac : macs())
        if (inviteTried.count(mac.name) == 0) untried.push_back(&mac);
    if (untried.empty()) return;
    const auto folded = [](const std::string& text) {
        return kelderin::Unicode::lowercased(QString::fromStdString(text).trimmed().toStdString());
    };
    const FoundMac* pick = nullptr;
    for (const auto* mac : untried)
        if (!pick && mac->name == invite->hostName) pick = mac;
    for (const auto* mac : untried)
        if (!pick && folded(mac->name) == folded(invite->hostName)) pick = mac;
    if (!pick) pick = untried.front();
    const FoundMac chosen = *pick;
    inviteTried.insert(chosen.name);
    dialStep(chosen, PeerConnection::Open{}, false, std::nullopt);
}

// Pairing by link.

void ClientService::pair(const std::string& link) {
    // The raw text: a URL parser would lower-case the scheme and host the link is checked against.
    const auto pasted = kelderin::PairingInvite::fromURL(link);
    if (!pasted) {
        problem = LinkTexts::notAPairingCode();
        return;
    }
    if (pasted->isExpired(kelderin::Date::now(*env_.clock))) {
        problem = LinkTexts::pastedCodeExpired();
        return;
    }
    problem = std::nullopt;
    invite = *pasted;
    inviteTried.clear();
    pairingWith = pasted->hostName;
    if (peer) {
        tryNextMacForInvite = true;
        // The session end that follows dials for the invite.
        peer->close(authorized() ? "pairing with another Mac" : "pairing");
    }
    matchInvite();
    schedulePairingRetry(*pasted, 0);
}

void ClientService::schedulePairingRetry(const kelderin::PairingInvite& pending, int n) {
    env_.mainQueue->postAfter(4.0, [weak = QPointer<ClientService>(this), pending, n] {
        if (weak) weak->pairingRetryFired(pending, n);
    });
}

void ClientService::pairingRetryFired(const kelderin::PairingInvite& pending, int n) {
    if (!invite || invite->secret != pending.secret) return;
    if (peer || n > 4) return;
    startBrowsing();
    schedulePairingRetry(pending, n + 1);
}

void ClientService::cancelPairing() {
    invite = std::nullopt;
    pairingWith = std::nullopt;
    verificationCode = std::nullopt;
    if (!authorized() && peer) peer->close("pairing cancelled on iPhone");
}

void ClientService::handlePairResult(const kelderin::RemoteMessage::PairResult& result, const FoundMac& dialTarget) {
    const auto clearInvite = [this] {
        invite = std::nullopt;
        pairingWith = std::nullopt;
        verificationCode = std::nullopt;
    };
    // Only the answer to this viewer's own request, on the connection it went out on, stores a Mac: an
    // unasked acceptance would replace a paired Mac's entry and its link key.
    const bool asked = invite && peer && pairingAskedOn.lock() == peer;
    if (result.accepted && !asked) return;
    pairingAskedOn.reset();
    if (!result.accepted || !peer || !peer->peerIdentityKey()) {
        problem = LinkTexts::pairingFailed(result.reason);
        clearInvite();
        return;
    }
    std::optional<kelderin::Bytes> linkKey;
    if (const auto& hash = peer->transcriptHash()) linkKey = kelderin::Stealth::linkKey(*hash);
    try {
        trust_.add(kelderin::TrustedDevice(*peer->peerIdentityKey(), dialTarget.name,
                                           kelderin::Date::now(*env_.clock), std::move(linkKey)));
    } catch (const std::exception&) {
        // The session goes on; the Mac is asked to pair again next time.
    }
    paired = trust_.devices();
    clearInvite();
    didSignIn(dialTarget.name);
}

}  // namespace dunmere
