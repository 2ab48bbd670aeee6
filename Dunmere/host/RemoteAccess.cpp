#include "Dunmere/host/RemoteAccess.h"

#include "Dunmere/RelayParking.h"
#include "Dunmere/host/RendezvousPublisher.h"
#include "Kelderin/link/NWByteLink.h"

#include <QTcpServer>

#include <sys/socket.h>
#include <unistd.h>

namespace dunmere {

namespace {
constexpr const char* relayNotSetUpText = "Pontreve isn't set up on this Mac: no relay address is configured";
}

class RemoteAccess::Listener final : public QTcpServer {
public:
    explicit Listener(RemoteAccess& owner) : owner_(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { owner_.incoming(descriptor); }

private:
    RemoteAccess& owner_;
};

RemoteAccess::RemoteAccess(QUrl relayBase, std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock)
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
    auto listener = std::make_unique<Listener>(*this);
    if (!listener->listen(QHostAddress::Any, port)) return listener->errorString().toStdString();
    QObject::connect(listener.get(), &QTcpServer::acceptError, listener.get(), [this](QAbstractSocket::SocketError) {
        // Running out of descriptors passes; anything else ends the listener, which stays until stopped.
        if (!listener_ || listener_->serverError() == QAbstractSocket::SocketResourceError) return;
        const std::string reason = listener_->errorString().toStdString();
        listener_->close();
        if (hooks_.onListener) hooks_.onListener(reason);
    });
    listener_ = std::move(listener);
    queue_->post([weak = std::weak_ptr(self_)] {
        if (auto self = weak.lock(); self && (*self)->listener_ && (*self)->listener_->isListening() &&
                                     (*self)->hooks_.onListener)
            (*self)->hooks_.onListener(std::nullopt);
    });
    return std::nullopt;
}

std::uint16_t RemoteAccess::listeningPort() const { return listener_ ? listener_->serverPort() : 0; }

void RemoteAccess::incoming(qintptr descriptor) {
    if (!hooks_.onIncoming) return void(::close(int(descriptor)));
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    std::optional<QHostAddress> address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.emplace(reinterpret_cast<const sockaddr*>(&peer));
    hooks_.onIncoming(kelderin::NWByteLink::accepted(descriptor), address ? address : QHostAddress());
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
