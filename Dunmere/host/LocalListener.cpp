#include "Dunmere/host/LocalListener.h"

#include <unistd.h>

namespace dunmere {

LocalListener::LocalListener(Subnets subnets, QObject* parent, std::shared_ptr<kelderin::ConnectionBudget> budget)
    : QObject(parent), subnets_(std::move(subnets)), server_(std::make_unique<DescriptorListener>(std::move(budget))) {
    server_->onConnection = [this](qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token) {
        incoming(descriptor, peer, std::move(token));
    };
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

void LocalListener::incoming(qintptr descriptor, const QHostAddress& address, kelderin::ConnectionBudget::Token token) {
    if (!LocalAddress::isLocal(address, subnets_())) {
        ++refused_;
        ::close(int(descriptor));
        return;
    }
    if (onAccepted) onAccepted(descriptor, address, std::move(token));
    else ::close(int(descriptor));
}

}  // namespace dunmere
