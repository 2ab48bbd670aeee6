#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelderin {
class Queue;
}

namespace platform {

// One DNS-SD service instance on the local network, as a browser saw it.
struct FoundService {
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;  // -1: any interface
    friend bool operator==(const FoundService&, const FoundService&) = default;
};

// Finds the services of one type in the default domain. Reports arrive on the queue given to the browser.
class ServiceBrowser {
public:
    struct State {
        enum class Kind {
            ready,   // browsing runs
            failed,  // browsing stopped; `error` says why
        };
        Kind kind;
        std::string error;
    };
    // Every service in sight, one entry per name, after the first complete look and after each change.
    using ResultsHandler = std::function<void(std::vector<FoundService>)>;
    using StateHandler = std::function<void(State)>;

    virtual ~ServiceBrowser() = default;
    // Starts browsing; a second call replaces the first.
    virtual void browse(std::string type, ResultsHandler results, StateHandler state) = 0;
    // Stops browsing; no report follows.
    virtual void stop() = 0;
};

// Browses through the Avahi daemon on the system bus. No daemon, or one that fails, is reported as failed with
// Avahi's error text; a daemon that goes away takes its services out of sight, and when it comes back browsing
// starts again (ready, then its results).
class AvahiBrowser final : public ServiceBrowser {
public:
    explicit AvahiBrowser(std::shared_ptr<kelderin::Queue> queue);
    ~AvahiBrowser() override;

    void browse(std::string type, ResultsHandler results, StateHandler state) override;
    void stop() override;

    struct Session;

private:
    std::shared_ptr<kelderin::Queue> queue_;
    std::unique_ptr<Session> session_;
};

// Where a found service can be reached: an address literal (a link-local IPv6 one with its "%scope") and a port.
struct ResolvedService {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

// Resolves one found service through the Avahi daemon, on the interface it was seen on. The handler runs once,
// on the given queue: an address, or nothing with the error text. Dropping the returned handle cancels it; the
// handler is not called after that.
std::shared_ptr<void> resolveWithAvahi(const FoundService& service, std::shared_ptr<kelderin::Queue> queue,
                                       std::function<void(std::optional<ResolvedService>, std::string error)> handler);

// Records what was asked; the test reports results and states itself.
class FakeServiceBrowser final : public ServiceBrowser {
public:
    void browse(std::string type, ResultsHandler results, StateHandler state) override {
        browsing = true;
        this->type = std::move(type);
        onResults = std::move(results);
        onState = std::move(state);
        ++browseCount;
    }
    void stop() override { browsing = false; }

    void show(std::vector<FoundService> services) {
        if (browsing && onResults) onResults(std::move(services));
    }
    void report(State::Kind kind, std::string error = {}) {
        if (browsing && onState) onState({kind, std::move(error)});
    }

    bool browsing = false;
    int browseCount = 0;
    std::string type;
    ResultsHandler onResults;
    StateHandler onState;
};

}  // namespace platform
