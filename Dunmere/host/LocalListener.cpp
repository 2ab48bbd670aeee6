#include "Dunmere/host/LocalListener.h"

#include <unistd.h>

namespace dunmere {

LocalListener::LocalListener(Subnets subnets, QObject* parent)
    : QObject(parent), subnets_(std::move(subnets)), server_(std::make_unique<DescriptorListener>()) {
    server_->onConnection = [this](qintptr descriptor, const QHostAddress& peer) { incoming(descriptor, peer); };
    server_->onFailed = [this](const std::string& error) {
        if (onFailed) onFailed(error);
    };
}

LocalListener::~LocalListener() = default;

std::optional<std::string> LocalListener::listen() {
    if (server_->listen(QHostAddress::Any, 0)) return std::nullopt;
    return server_->errorString().toStdString();
}

std::uint16_t LocalListener::port() const { return server_->serverPort(); }

void LocalListener::incoming(qintptr descriptor, const QHostAddress& address) {
    if (!LocalAddress::isLocal(address, subnets_())) {
        ++refused_;
        ::close(int(descriptor));
        return;
    }
    if (onAccepted) onAccepted(descriptor, address);
    else ::close(int(descriptor));
}

}  // namespace dunmere
