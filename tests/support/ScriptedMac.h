#pragma once

#include "Kelderin/link/ConnectionRecord.h"
#include "Kelderin/link/MemoryLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/PairingInvite.h"
#include "Kelderin/security/TrustedDevice.h"
#include "support/DescriptorServer.h"
#include "support/Identity.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A Mac that a viewer test scripts: host-side connections with a real identity, answering either the far end
// of an in-memory link pair (on the test's manual queue) or real sockets on loopback (on the Qt main thread).
// Every connection it answered is kept with a record of what the viewer sent; the test sends in its place.
class ScriptedMac {
public:
    using Mode = kelderin::PeerConnection::Mode;

    struct Session {
        std::shared_ptr<kelderin::PeerConnection> connection;
        ConnectionRecord record;
    };

    explicit ScriptedMac(std::string name, kelderin::PeerConnection::Environment environment = {})
        : name(std::move(name)), environment_(std::move(environment)) {}
    ~ScriptedMac() {
        for (auto& session : sessions) ConnectionRecord::detach(*session->connection);
    }

    // The Mac as a viewer that paired with it keeps it: its key, its name and the link key of the remote routes.
    kelderin::TrustedDevice trusted() const {
        kelderin::TrustedDevice device(identity.publicKey(), name, kelderin::Date{1000});
        device.linkKey = linkKey;
        return device;
    }
    // How this Mac answers a knock: with its link key (remote routes); Open for the local network.
    Mode stealth() const {
        return kelderin::PeerConnection::StealthHost{[key = linkKey] { return std::vector<kelderin::Bytes>{key}; },
                                                     replay_};
    }

    // The viewer's end of a new in-memory link whose other end this Mac answers.
    std::shared_ptr<kelderin::MemoryLink> answer(Mode mode = kelderin::PeerConnection::Open{}) {
        auto [macLink, viewerLink] = kelderin::MemoryLink::pair();
        adopt(kelderin::PeerConnection::create(macLink, kelderin::Handshake::Role::host, identity, std::move(mode),
                                               environment_));
        return viewerLink;
    }
    // Answers every connection to a loopback port; returns the port.
    quint16 listen(Mode mode = kelderin::PeerConnection::Open{}) {
        server_ = std::make_unique<DescriptorServer>();
        server_->onConnection = [this, mode](qintptr descriptor) {
            adopt(kelderin::PeerConnection::create(descriptor, kelderin::Handshake::Role::host, identity, mode,
                                                   environment_));
        };
        return server_->serverPort();
    }

    // Answers a loopback connection the test accepted and held back until now.
    void answerDescriptor(qintptr descriptor, Mode mode = kelderin::PeerConnection::Open{}) {
        adopt(kelderin::PeerConnection::create(descriptor, kelderin::Handshake::Role::host, identity, std::move(mode),
                                               environment_));
    }
    // Answers a connection arriving on a link of its own (the relay's "mac" socket, unstarted).
    void answerLink(std::shared_ptr<kelderin::ByteLink> link, Mode mode) {
        adopt(kelderin::PeerConnection::create(std::move(link), kelderin::Handshake::Role::host, identity,
                                               std::move(mode), environment_));
    }

    Session& last() { return *sessions.back(); }
    void send(kelderin::RemoteMessage message) { last().connection->send(std::move(message)); }
    // Whether the last connection got this message from the viewer.
    bool received(const kelderin::RemoteMessage& message) {
        const auto& messages = last().record.messages;
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    std::string name;
    kelderin::DeviceIdentity identity = newIdentity();
    kelderin::Bytes linkKey = kelderin::Crypto::randomBytes(32);
    // Sends `authorized` as soon as a viewer's handshake completes, as a host does for a paired viewer.
    bool authorizeOnConnect = true;
    // Answers every ping of the viewer at once, as a host does.
    bool answerPings = false;
    // The pairing link it shows; a pairing request with its proof is accepted (when answerPairing), any other
    // refused with "wrong code".
    std::optional<kelderin::PairingInvite> invite;
    bool answerPairing = true;
    // A pairing link of this Mac, as its window shows it.
    kelderin::PairingInvite makeInvite(kelderin::Date now) {
        authorizeOnConnect = false;
        invite = kelderin::PairingInvite(identity, name, now);
        return *invite;
    }
    std::vector<std::unique_ptr<Session>> sessions;

private:
    void adopt(std::shared_ptr<kelderin::PeerConnection> connection) {
        auto session = std::make_unique<Session>();
        session->connection = std::move(connection);
        auto* raw = session.get();
        session->record.attach(*raw->connection);
        // Answer the handshake as a host does, recording as the record does.
        auto recordMessage = std::move(raw->connection->onMessage);
        raw->connection->onMessage = [this, raw, recordMessage](const kelderin::RemoteMessage& message) {
            recordMessage(message);
            if (const auto* ping = std::get_if<kelderin::RemoteMessage::Ping>(&message.value); ping && answerPings)
                raw->connection->send({kelderin::RemoteMessage::Pong{ping->nonce}});
            const auto* request = std::get_if<kelderin::RemoteMessage::PairRequest>(&message.value);
            if (!request || !invite || !answerPairing) return;
            const bool valid = kelderin::Pairing::isValidProof(request->proof, invite->secret,
                                                               raw->connection->transcriptHash().value_or(kelderin::Bytes{}));
            raw->connection->send({kelderin::RemoteMessage::PairResult{valid, valid ? "" : "wrong code"}});
        };
        auto recordState = std::move(raw->connection->onState);
        raw->connection->onState = [this, raw, recordState](kelderin::ConnectionState state) {
            recordState(state);
            if (state == kelderin::ConnectionState::connected && authorizeOnConnect)
                raw->connection->send({kelderin::RemoteMessage::Authorized{}});
        };
        sessions.push_back(std::move(session));
        raw->connection->start();
    }

    kelderin::PeerConnection::Environment environment_;
    std::shared_ptr<kelderin::ReplayGuard> replay_ = std::make_shared<kelderin::ReplayGuard>(64);
    std::unique_ptr<DescriptorServer> server_;
};

}  // namespace testsupport
