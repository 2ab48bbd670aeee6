#include "Dunmere/host/LocalListener.h"

#include <sys/socket.h>
#include <unistd.h>

namespace dunmere {

class LocalListener::Server final : public QTcpServer {
public:
    explicit Server(LocalListener& owner) : owner_(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { owner_.incoming(descriptor); }

private:
    LocalListener& owner_;
};

LocalListener::LocalListener(Subnets subnets, QObject* parent)
    : QObject(parent), subnets_(std::move(subnets)), server_(std::make_unique<Server>(*this)) {
    connect(server_.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Running out of descriptors is passing; the listener keeps going. Anything else ends it.
        if (server_->serverError() == QAbstractSocket::SocketResourceError) return;
        const std::string reason = server_->errorString().toStdString();
        server_->close();
        if (onFailed) onFailed(reason);
    });
}

LocalListener::~LocalListener() = default;

std::optional<std::string> LocalListener::listen() {
    if (server_->listen(QHostAddress::Any, 0)) return std::nullopt;
    return server_->errorString().toStdString();
}

std::uint16_t LocalListener::port() const { return server_->serverPort(); }

void LocalListener::incoming(qintptr descriptor) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    if (!LocalAddress::isLocal(address, subnets_())) {
        ++refused_;
        ::close(int(descriptor));
        return;
    }
    if (onAccepted) onAccepted(descriptor);
    else ::close(int(descriptor));
}

}  // namespace dunmere
