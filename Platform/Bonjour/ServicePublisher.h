#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelderin {
class Queue;
}

namespace platform {

// Announces one DNS-SD service on the local network. Reports arrive on the queue given to the publisher.
class ServicePublisher {
public:
    struct Report {
        enum class Kind {
            registered,  // the service is visible under `name` (after a collision: the alternative name)
            failed,      // publishing stopped; `error` says why
        };
        Kind kind;
        std::string name;
        std::string error;
    };
    using Handler = std::function<void(Report)>;

    // The DNS-SD limit of one label, in bytes.
    static constexpr std::size_t maxNameBytes = 63;

    virtual ~ServicePublisher() = default;
    // Starts publishing (name cut to maxNameBytes at a character boundary); a second call replaces the first.
    virtual void publish(std::string name, std::string type, std::uint16_t port, Handler handler) = 0;
    // Takes the service off the network; no report follows.
    virtual void withdraw() = 0;
};

// Publishes through the Avahi daemon on the system bus. Waits for a daemon that is not running yet (it may
// start later) and for one that restarts, and on a name collision takes Avahi's alternative name and registers
// again.
class AvahiPublisher final : public ServicePublisher {
public:
    explicit AvahiPublisher(std::shared_ptr<kelderin::Queue> queue);
    ~AvahiPublisher() override;

    void publish(std::string name, std::string type, std::uint16_t port, Handler handler) override;
    void withdraw() override;

    struct Session;

private:
    std::shared_ptr<kelderin::Queue> queue_;
    std::unique_ptr<Session> session_;
};

// Records what was published; the test reports registration or failure itself.
class FakeServicePublisher final : public ServicePublisher {
public:
    void publish(std::string name, std::string type, std::uint16_t port, Handler handler) override {
        published = true;
        this->name = std::move(name);
        this->type = std::move(type);
        this->port = port;
        this->handler = std::move(handler);
        ++publishCount;
    }
    void withdraw() override { published = false; }

    void report(Report::Kind kind, std::string error = {}) {
        if (handler) handler({kind, name, std::move(error)});
    }

    bool published = false;
    int publishCount = 0;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    Handler handler;
};

}  // namespace platform
