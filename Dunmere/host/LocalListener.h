#pragma once

#include "Dunmere/host/LocalAddress.h"

#include "Dunmere/host/DescriptorListener.h"

#include <QHostAddress>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dunmere {

// The host's listener for the local network: every interface, a port the system picks. A connection from a
// peer that is not plainly on this network (LocalAddress::isLocal) is closed as it arrives, before a byte is
// sent; the others are handed on as their socket descriptor, which the receiver then owns.
class LocalListener final : public QObject {
    Q_OBJECT
public:
    using Subnets = std::function<std::vector<LocalAddress::Subnet>()>;

    explicit LocalListener(Subnets subnets, QObject* parent = nullptr,
                           std::shared_ptr<kelderin::ConnectionBudget> budget = kelderin::ConnectionBudget::process());
    ~LocalListener() override;

    // Starts listening; on failure returns the reason and stays closed.
    std::optional<std::string> listen();
    std::uint16_t port() const;

    // A local peer's connection, with the peer's address. Called on the main thread.
    // The token is the connection's share of the budget: its link holds it until the socket is closed.
    std::function<void(qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token)>
        onAccepted;
    // The listener stopped working after it started.
    std::function<void(std::string error)> onFailed;

    // How many connections were refused as not local (for the log's sake and for tests).
    int refused() const { return refused_; }

private:
    void incoming(qintptr descriptor, const QHostAddress& address, kelderin::ConnectionBudget::Token token);

    Subnets subnets_;
    std::unique_ptr<DescriptorListener> server_;
    int refused_ = 0;
};

}  // namespace dunmere
