#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <string>

namespace dunmere {

// A TCP listener that hands each accepted socket over as a bare descriptor with its peer's address, so the host
// decides about it (admit, refuse, wrap it in a link) before anything reads from it. Running out of descriptors
// passes; any other accept error ends the listener and is reported once.
class DescriptorListener final : public QTcpServer {
public:
    DescriptorListener();

    // Takes every accepted descriptor (closed when unset); the address is null when it cannot be read.
    std::function<void(qintptr descriptor, const QHostAddress& peer)> onConnection;
    std::function<void(const std::string& error)> onFailed;

protected:
    void incomingConnection(qintptr descriptor) override;
};

}  // namespace dunmere
