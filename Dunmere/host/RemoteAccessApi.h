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

// The router port mapping (NAT-PMP): asks the router to forward a TCP port and reports the public side on the
// main thread, none on any failure.
class PortMapperApi {
public:
    struct Mapping {
        std::optional<std::string> publicAddress;  // dotted IPv4, absent when the router reported none
        std::uint16_t externalPort = 0;
        friend bool operator==(const Mapping&, const Mapping&) = default;
    };

    virtual ~PortMapperApi() = default;
    // Replaces any running request.
    virtual void map(std::uint16_t internalPort, std::uint16_t externalPort) = 0;
    virtual void stop() = 0;

    std::function<void(std::optional<Mapping>)> onChange;
};

// Until the NAT-PMP mapper is here: every request is answered with no mapping.
class NoPortMapper final : public PortMapperApi {
public:
    void map(std::uint16_t, std::uint16_t) override {
        if (onChange) onChange(std::nullopt);
    }
    void stop() override {}
};

class FakePortMapper final : public PortMapperApi {
public:
    void map(std::uint16_t internalPort, std::uint16_t externalPort) override {
        requested = std::pair{internalPort, externalPort};
        ++maps;
    }
    void stop() override {
        requested.reset();
        ++stops;
    }
    std::optional<std::pair<std::uint16_t, std::uint16_t>> requested;
    int maps = 0;
    int stops = 0;
};

// Keeps a dynamic-DNS name pointed at the public address; reports its status line on the main thread.
// The token is a secret: it is held, sent inside the update request alone, never logged or shown.
class DynamicDNSApi {
public:
    virtual ~DynamicDNSApi() = default;
    virtual void configure(const std::string& domain, const std::string& token) = 0;
    virtual void start() = 0;
    virtual void update() = 0;
    virtual void stop() = 0;

    std::function<void(std::string statusText)> onStatus;
};

// Until the updater is here: always off.
class NoDynamicDNS final : public DynamicDNSApi {
public:
    void configure(const std::string&, const std::string&) override {}
    void start() override { off(); }
    void update() override { off(); }
    void stop() override { off(); }

private:
    void off() {
        if (onStatus) onStatus("Dynamic DNS off");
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
    std::string domain, token;
    int configures = 0, starts = 0, updates = 0, stops = 0;
};

}  // namespace dunmere
