#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/link/ByteLink.h"
#include "Kelderin/routes/RendezvousMode.h"

#include <QHostAddress>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// Remote access as the host service drives it: the remote listener, relay parking and the address
// rendezvous, turned on by the first successful start (when the setting is on) and then by the setting. The
// host attaches itself once its identity is known; what the parts report comes back through the hooks, on the
// main thread. RemoteAccess is the real one; NoRemoteAccess does nothing; FakeRemoteAccess records.
class RemoteAccessApi {
public:
    struct Hooks {
        // The link keys of every paired device, read at each relay refresh.
        std::function<std::vector<kelderin::Bytes>()> linkKeys;
        // A connection from away, not yet started: with the peer's address over the remote listener, without
        // one through the relay.
        std::function<void(std::shared_ptr<kelderin::ByteLink>, std::optional<QHostAddress> endpoint)> onIncoming;
        std::function<void(const std::string&)> onLog;
        // The remote listener is ready (no error) or failed after it started.
        std::function<void(std::optional<std::string> error)> onListener;
        // The rendezvous publisher's status line.
        std::function<void(std::string)> onRendezvousStatus;
    };

    virtual ~RemoteAccessApi() = default;
    // Once, when the host's identity is known: its device id and the Base64 of its host-key hash.
    virtual void attach(Hooks hooks, const std::string& deviceID, const std::string& fingerprint) = 0;
    // Listens on the port from every address; the error when it cannot.
    virtual std::optional<std::string> start(std::uint16_t port) = 0;
    // Switches the rendezvous off, then closes the remote listener.
    virtual void stop() = 0;
    // Relay parking runs while both remote access and the relay are on.
    virtual void setRelayParking(bool on) = 0;
    // Whether this deployment names a relay at all (the "relayBaseURL" setting).
    virtual bool relaySetUp() const = 0;
    // How the address is published, applied while remote access is on: duckDNS switches the rendezvous off.
    virtual void applyRendezvousMode(kelderin::RendezvousMode mode) = 0;
    // Publishes the public address through the rendezvous (iCloud mode).
    virtual void publishAddress(const std::string& host, std::uint16_t port,
                                const std::optional<std::string>& ipv6) = 0;
};

class NoRemoteAccess final : public RemoteAccessApi {
public:
    void attach(Hooks, const std::string&, const std::string&) override {}
    std::optional<std::string> start(std::uint16_t) override { return std::nullopt; }
    void stop() override {}
    void setRelayParking(bool) override {}
    bool relaySetUp() const override { return false; }
    void applyRendezvousMode(kelderin::RendezvousMode) override {}
    void publishAddress(const std::string&, std::uint16_t, const std::optional<std::string>&) override {}
};

// Records what the host asked; startError makes start fail.
class FakeRemoteAccess final : public RemoteAccessApi {
public:
    struct Published {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> ipv6;
        bool operator==(const Published&) const = default;
    };
    void attach(Hooks h, const std::string& id, const std::string& print) override {
        hooks = std::move(h);
        deviceID = id;
        fingerprint = print;
    }
    std::optional<std::string> start(std::uint16_t port) override {
        ports.push_back(port);
        if (startError) return startError;
        ++starts;
        return std::nullopt;
    }
    void stop() override { ++stops; }
    void setRelayParking(bool on) override { relayParking.push_back(on); }
    bool relaySetUp() const override { return relayIsSetUp; }
    void applyRendezvousMode(kelderin::RendezvousMode mode) override { modesApplied.push_back(mode); }
    void publishAddress(const std::string& host, std::uint16_t port, const std::optional<std::string>& ipv6) override {
        published.push_back({host, port, ipv6});
    }
    Hooks hooks;
    std::string deviceID, fingerprint;
    std::optional<std::string> startError;
    bool relayIsSetUp = true;
    std::vector<std::uint16_t> ports;
    int starts = 0;
    int stops = 0;
    std::vector<bool> relayParking;
    std::vector<kelderin::RendezvousMode> modesApplied;
    std::vector<Published> published;
};

// Keeps a dynamic-DNS name pointed at the public address; reports its status on the main thread: the line
// the settings show, and whether the name now points at this computer. The token is a secret: it is held,
// sent inside the update request alone, never logged or shown. DuckDNSUpdater wraps the real DynamicDNS.
class DynamicDNSApi {
public:
    struct Status {
        std::string text;
        bool pointsHere = false;
    };

    virtual ~DynamicDNSApi() = default;
    virtual void configure(const std::string& domain, const std::string& token) = 0;
    virtual void start() = 0;
    virtual void update() = 0;
    virtual void stop() = 0;
    // The full host name while configured with a domain and a token.
    virtual std::optional<std::string> hostname() const = 0;

    std::function<void(Status)> onStatus;
};

// Until the updater is here: always off.
class NoDynamicDNS final : public DynamicDNSApi {
public:
    void configure(const std::string&, const std::string&) override {}
    void start() override { off(); }
    void update() override { off(); }
    void stop() override { off(); }
    std::optional<std::string> hostname() const override { return std::nullopt; }

private:
    void off() {
        if (onStatus) onStatus({"Dynamic DNS off", false});
    }
};

class FakeDynamicDNS final : public DynamicDNSApi {
public:
    void configure(const std::string& d, const std::string& t) override {
        domain = d;
        token = t;
        ++configures;
    }
    void start() override { ++starts; }
    void update() override { ++updates; }
    void stop() override { ++stops; }
    std::optional<std::string> hostname() const override {
        if (domain.empty() || token.empty()) return std::nullopt;
        return domain + ".example";
    }
    std::string domain, token;
    int configures = 0, starts = 0, updates = 0, stops = 0;
};

}  // namespace dunmere
