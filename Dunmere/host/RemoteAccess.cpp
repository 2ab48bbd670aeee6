#include "Dunmere/host/RemoteAccess.h"

#include "Dunmere/RelayParking.h"
#include "Dunmere/host/RendezvousPublisher.h"
#include "Kelderin/routes/Relay.h"
#include "Kelderin/link/NWByteLink.h"

#include <unistd.h>

namespace dunmere {

namespace {
constexpr const char* relayNotSetUpText = "Pontreve isn't set up on this Mac: no relay address is configured";
}

RemoteAccess::RemoteAccess(std::string relayBase, std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock)
    : relayBase_(std::move(relayBase)), queue_(std::move(mainQueue)), clock_(clock) {}

RemoteAccess::~RemoteAccess() = default;

void RemoteAccess::attach(Hooks hooks, const std::string& deviceID, const std::string& fingerprint) {
    hooks_ = std::move(hooks);
    publisher_ = std::make_unique<RendezvousPublisher>(deviceID, fingerprint, RendezvousPublisher::containerIdentifier,
                                                       queue_, clock_);
    publisher_->onStatus = [this](const RendezvousPublisher::Status& status) {
        if (hooks_.onRendezvousStatus) hooks_.onRendezvousStatus(status.text());
    };
}

RelayParking& RemoteAccess::parking() {
    if (!parking_) {
        parking_ = std::make_unique<RelayParking>(
            relayBase_, [this] { return hooks_.linkKeys ? hooks_.linkKeys() : std::vector<kelderin::Bytes>{}; }, queue_,
            clock_);
        parking_->onLog = [this](const std::string& line) {
            if (hooks_.onLog) hooks_.onLog(line);
        };
        parking_->onIncoming = [this](std::shared_ptr<kelderin::ByteLink> link) {
            if (hooks_.onIncoming) hooks_.onIncoming(std::move(link), std::nullopt);
        };
    }
    return *parking_;
}

bool RemoteAccess::relaySetUp() const { return kelderin::Relay::isSetUp(relayBase_); }

void RemoteAccess::setRelayParking(bool on) {
    if (!on) return parking().stop();
    if (!parking().baseIsSetUp()) {
        // Said once: the switch is on, but there is nowhere to park.
        if (!toldNotSetUp_ && hooks_.onLog) hooks_.onLog(relayNotSetUpText);
        toldNotSetUp_ = true;
        return;
    }
    parking().start();
}

std::optional<std::string> RemoteAccess::start(std::uint16_t port) {
    if (listener_) return std::nullopt;
    auto listener = std::make_unique<DescriptorListener>();
    if (!listener->listen(QHostAddress::Any, port)) return listener->errorString().toStdString();
    listener->onConnection = [this](qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token) {
        incoming(descriptor, peer, std::move(token));
    };
    // A listener that failed stays until stopped.
    listener->onFailed = [this](const std::string& error) {
        if (hooks_.onListener) hooks_.onListener(error);
    };
    listener_ = std::move(listener);
    queue_->post([weak = std::weak_ptr(self_)] {
        if (auto self = weak.lock(); self && (*self)->listener_ && (*self)->listener_->isListening() &&
                                     (*self)->hooks_.onListener)
            (*self)->hooks_.onListener(std::nullopt);
    });
    return std::nullopt;
}

std::uint16_t RemoteAccess::listeningPort() const { return listener_ ? listener_->serverPort() : 0; }

void RemoteAccess::incoming(qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token) {
    if (!hooks_.onIncoming) return void(::close(int(descriptor)));
    hooks_.onIncoming(kelderin::NWByteLink::accepted(descriptor, std::move(token)), peer);
}

void RemoteAccess::stop() {
    if (publisher_) publisher_->switchOff();
    if (auto listener = std::exchange(listener_, nullptr)) listener->close();
}

void RemoteAccess::applyRendezvousMode(kelderin::RendezvousMode mode) {
    if (!publisher_) return;
    if (mode == kelderin::RendezvousMode::duckDNS) publisher_->switchOff();
    else publisher_->switchOn();
}

void RemoteAccess::publishAddress(const std::string& host, std::uint16_t port, const std::optional<std::string>& ipv6) {
    if (publisher_) publisher_->publish(host, port, ipv6);
}

}  // namespace dunmere
