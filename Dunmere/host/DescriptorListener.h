#pragma once

#include "Kelderin/link/ConnectionBudget.h"

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace dunmere {

// A TCP listener that hands each accepted socket over as a bare descriptor with its peer's address, so the host
// decides about it (admit, refuse, wrap it in a link) before anything reads from it.
//
// Each socket takes a token of the connection budget, which its link holds until the socket is gone; when none
// is left the socket is closed right after it was accepted, before anything else is made for it. Running out
// of descriptors (EMFILE, ENFILE) pauses accepting for a moment and then goes on, so the listener outlives a
// flood; any other accept error ends the listener and is reported once.
class DescriptorListener final : public QTcpServer {
public:
    // How long accepting rests after running out of descriptors, for connections to end and give theirs back.
    static constexpr int resourceBackOffMs = 100;
    // Connections the kernel keeps waiting to be accepted. Past Qt's 50 it drops a newcomer's first packet, which
    // a phone sends again only a second later, then three: a burst of strangers while this thread is busy for a
    // moment would cost the owner's phone seconds. The kernel holds it to net.core.somaxconn.
    static constexpr int backlog = 1024;

    explicit DescriptorListener(std::shared_ptr<kelderin::ConnectionBudget> budget = kelderin::ConnectionBudget::process());

    // Takes every accepted descriptor with its budget token (closed when unset); the address is null when it
    // cannot be read.
    std::function<void(qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token)>
        onConnection;
    std::function<void(const std::string& error)> onFailed;
    // Sockets closed at once because the budget was spent.
    int overBudget() const { return overBudget_; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::shared_ptr<kelderin::ConnectionBudget> budget_;
    QTimer* resume_;
    int overBudget_ = 0;
};

}  // namespace dunmere
