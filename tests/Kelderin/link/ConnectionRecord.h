#pragma once

#include "Kelderin/link/PeerConnection.h"

#include <utility>
#include <vector>

namespace testsupport {

// Everything a peer connection reports to its owner, in order. Detach before the record goes: callbacks still
// queued for the owner must not reach it.
struct ConnectionRecord {
    void attach(kelderin::PeerConnection& connection) {
        connection.onState = [this, &connection](kelderin::ConnectionState state) {
            states.push_back(state);
            if (state == kelderin::ConnectionState::failed) failure = connection.failure();
            if (state == kelderin::ConnectionState::connected) deviceIDWhenConnected = connection.peerDeviceID();
        };
        connection.onMessage = [this](const kelderin::RemoteMessage& message) { messages.push_back(message); };
        connection.onVideo = [this](kelderin::VideoPacket packet) { videos.push_back(std::move(packet)); };
        connection.onChannel = [this](kelderin::Channel channel, kelderin::Bytes data) {
            channels.emplace_back(channel, std::move(data));
        };
    }
    static void detach(kelderin::PeerConnection& connection) {
        connection.onState = nullptr;
        connection.onMessage = nullptr;
        connection.onVideo = nullptr;
        connection.onChannel = nullptr;
    }
    kelderin::ConnectionState last() const { return states.empty() ? kelderin::ConnectionState::idle : states.back(); }

    std::vector<kelderin::ConnectionState> states;
    // As the connection gave them when it reported `failed` and `connected`.
    std::optional<kelderin::ConnectionFailure> failure;
    std::optional<std::string> deviceIDWhenConnected;
    std::vector<kelderin::RemoteMessage> messages;
    std::vector<kelderin::VideoPacket> videos;
    std::vector<std::pair<kelderin::Channel, kelderin::Bytes>> channels;
};

}  // namespace testsupport
