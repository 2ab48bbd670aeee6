#include "Dunmere/host/DescriptorListener.h"

#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

namespace dunmere {

DescriptorListener::DescriptorListener(std::shared_ptr<kelderin::ConnectionBudget> budget)
    : budget_(std::move(budget)), resume_(new QTimer(this)) {
    setListenBacklogSize(backlog);
    resume_->setSingleShot(true);
    resume_->setInterval(resourceBackOffMs);
    connect(resume_, &QTimer::timeout, this, [this] {
        if (isListening()) resumeAccepting();
    });
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Qt stops accepting after any error but a temporary one; out of descriptors, that would be for good.
        if (serverError() == QAbstractSocket::SocketResourceError) return resume_->start();
        const std::string reason = errorString().toStdString();
        close();
        if (onFailed) onFailed(reason);
    });
}

void DescriptorListener::incomingConnection(qintptr descriptor) {
    auto token = budget_->take();
    if (!onConnection || !token) {
        overBudget_ += !token;
        return void(::close(int(descriptor)));
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    onConnection(descriptor, address, std::move(token));
}

}  // namespace dunmere
