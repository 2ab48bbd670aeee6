#include "Dunmere/host/DescriptorListener.h"

#include <sys/socket.h>
#include <unistd.h>

namespace dunmere {

DescriptorListener::DescriptorListener() {
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        if (serverError() == QAbstractSocket::SocketResourceError) return;
        const std::string reason = errorString().toStdString();
        close();
        if (onFailed) onFailed(reason);
    });
}

void DescriptorListener::incomingConnection(qintptr descriptor) {
    if (!onConnection) return void(::close(int(descriptor)));
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    onConnection(descriptor, address);
}

}  // namespace dunmere
