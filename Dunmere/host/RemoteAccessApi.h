#pragma once

#include "Kelderin/routes/RendezvousMode.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// Remote access as the host service drives it: turned on by the first successful start (when the setting is
// on) and then by the setting. NoRemoteAccess stands in until the remote listener, relay parking and the
// rendezvous land; it does nothing.
class RemoteAccessApi {
public:
    virtual ~RemoteAccessApi() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Relay parking runs while both remote access and the relay are on.
    virtual void setRelayParking(bool on) = 0;
    // How the address is published, applied while remote access is on.
    virtual void applyRendezvousMode(kelderin::RendezvousMode mode) = 0;
};

class NoRemoteAccess final : public RemoteAccessApi {
public:
    void start() override {}
    void stop() override {}
    void setRelayParking(bool) override {}
    void applyRendezvousMode(kelderin::RendezvousMode) override {}
};

// Records what the host asked.
class FakeRemoteAccess final : public RemoteAccessApi {
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void setRelayParking(bool on) override { relayParking.push_back(on); }
    void applyRendezvousMode(kelderin::RendezvousMode mode) override { modesApplied.push_back(mode); }
    int starts = 0;
    int stops = 0;
    std::vector<bool> relayParking;
    std::vector<kelderin::RendezvousMode> modesApplied;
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
