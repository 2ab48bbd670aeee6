#pragma once

#include "Dunmere/host/DescriptorListener.h"
#include "Dunmere/host/RemoteAccessApi.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <memory>
#include <string>

namespace dunmere {

class RelayParking;
class RendezvousPublisher;

// The parts that let a paired phone reach this computer from away: the remote listener (a TCP port on every
// address, which the router may forward; every connection goes to the host's stealth admission), relay
// parking on the relay base URL, and the address rendezvous (which has no cloud database on Linux, so it
// reports that it is unavailable). Main thread only.
class RemoteAccess final : public RemoteAccessApi {
public:
    // relayBase: the relay's base URL (a deployment setting; empty: no relay).
    RemoteAccess(std::string relayBase, std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock);
    ~RemoteAccess() override;

    void attach(Hooks hooks, const std::string& deviceID, const std::string& fingerprint) override;
    std::optional<std::string> start(std::uint16_t port) override;
    void stop() override;
    void setRelayParking(bool on) override;
    bool relaySetUp() const override;
    void applyRendezvousMode(kelderin::RendezvousMode mode) override;
    void publishAddress(const std::string& host, std::uint16_t port, const std::optional<std::string>& ipv6) override;

    // The port the listener holds (0 while stopped), and the parking (made on first use).
    std::uint16_t listeningPort() const;
    RelayParking& parking();

private:
    void incoming(qintptr descriptor, const QHostAddress& peer, kelderin::ConnectionBudget::Token token);

    std::string relayBase_;
    std::shared_ptr<kelderin::Queue> queue_;
    kelderin::Clock& clock_;
    Hooks hooks_;
    std::unique_ptr<DescriptorListener> listener_;
    std::unique_ptr<RelayParking> parking_;
    std::unique_ptr<RendezvousPublisher> publisher_;
    bool toldNotSetUp_ = false;
    std::shared_ptr<RemoteAccess*> self_ = std::make_shared<RemoteAccess*>(this);
};

}  // namespace dunmere
