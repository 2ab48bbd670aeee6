#pragma once

#include "Dunmere/HostService.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Kelderin/link/MemoryLink.h"
#include "Kelderin/security/Pairing.h"
#include "support/Identity.h"

#include <QHostAddress>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using dunmere::FakeHostEnvironment;
using dunmere::HostService;
using kelderin::Bytes;
using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
using kelderin::MemoryLink;

// A phone built from the real client connection, on the host's manual queue, over a pair of memory links.
struct Phone {
    using Route = dunmere::HostApi::Route;

    Phone(FakeHostEnvironment& fakes, kelderin::DeviceIdentity identity = testsupport::newIdentity())
        : fakes(fakes), identity(std::move(identity)) {}

    // Dials the host; with a link key the phone knocks, as it does from away. The host sees it come from
    // `endpoint` when given, else from the relay (from away) or from nowhere it counts.
    void dial(HostService& host, Route route = Route::wifi, std::optional<Bytes> linkKey = {}, bool holdHello = false,
              const QHostAddress* endpoint = nullptr) {
        auto [hostSide, phoneSide] = MemoryLink::pair();
        hostLink = hostSide;
        hostLink->paused = holdHello;
        PeerConnection::Mode mode = PeerConnection::Open{};
        if (linkKey) mode = PeerConnection::StealthClient{*linkKey};
        connection = PeerConnection::create(phoneSide, kelderin::Handshake::Role::client, identity, mode,
                                            {fakes.queue, fakes.queue, &fakes.clock});
        connection->onMessage = [this](const RemoteMessage& message) { messages.push_back(message); };
        connection->onState = [this](ConnectionState state) { states.push_back(state); };
        connection->onChannel = [this](kelderin::Channel channel, Bytes data) { channels.emplace_back(channel, std::move(data)); };
        connection->onVideo = [this](kelderin::VideoPacket packet) { video.push_back(std::move(packet)); };
        host.acceptConnection(hostLink, route != Route::wifi, route, endpoint);
        connection->start();
        fakes.queue->runPending();
    }
    void send(RemoteMessage message) {
        connection->send(std::move(message));
        fakes.queue->runPending();
    }
    void pair(const HostService& host, std::string name = "Pixel") {
        send(RemoteMessage::PairRequest{kelderin::Pairing::proof(host.invite()->secret, *connection->transcriptHash()),
                                        std::move(name)});
    }
    void sendChannel(kelderin::Channel channel, const Bytes& data) {
        connection->sendChannel(channel, data);
        fakes.queue->runPending();
    }
    // The messages of one kind, in order.
    template <typename Kind>
    std::vector<Kind> all() const {
        std::vector<Kind> found;
        for (const auto& message : messages)
            if (const auto* m = std::get_if<Kind>(&message.value)) found.push_back(*m);
        return found;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> names;
        for (const auto& message : messages) names.emplace_back(message.caseName());
        return names;
    }
    std::optional<std::string> byeReason() const {
        for (const auto& message : messages)
            if (const auto* bye = std::get_if<RemoteMessage::Bye>(&message.value)) return bye->reason;
        return std::nullopt;
    }
    bool ended() const {
        return !states.empty() && (states.back() == ConnectionState::disconnected || states.back() == ConnectionState::failed);
    }
    std::string id() const { return identity.deviceID(); }

    FakeHostEnvironment& fakes;
    kelderin::DeviceIdentity identity;
    std::shared_ptr<MemoryLink> hostLink;
    std::shared_ptr<PeerConnection> connection;
    std::vector<RemoteMessage> messages;
    std::vector<ConnectionState> states;
    std::vector<std::pair<kelderin::Channel, Bytes>> channels;
    std::vector<kelderin::VideoPacket> video;
};

}  // namespace testsupport
