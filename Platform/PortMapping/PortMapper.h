#pragma once

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/PortMapping/PortMapperApi.h"

#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace platform {

struct PortMapperEnvironment {
    std::shared_ptr<kelderin::Queue> queue;  // none: the Qt main thread; timers and callbacks run here
    const kelderin::Clock* clock = nullptr;  // none: the system clock
    // The router's IPv4 address in dotted decimal; none: the gateway of the default route.
    std::optional<std::string> gateway;
};

// NAT-PMP through libnatpmp, driven from the Qt loop: a socket notifier reads the router's answers, and timers
// on the queue resend, give up and renew. One request runs at a time: the public address, then the mapping.
//
// A requested lifetime of 0 would delete the mapping in NAT-PMP, so the mapper asks for a real lifetime and
// renews at half of what the router granted. Between renewals it asks for the public address now and then: an
// epoch that went back (the router restarted and forgot its mappings) or a new address makes it map again at
// once. Once a mapping was granted, a router that stops answering is asked again later; a first request that
// fails is not retried. Stopping and destruction delete the mapping on the router.
class PortMapper final : public PortMapperApi {
public:
    using Environment = PortMapperEnvironment;

    static constexpr std::uint32_t requestedLifetime = 7200;
    // How long the router has to answer one request, libnatpmp's resends included.
    static constexpr double answerTimeout = 8.0;
    // How often the public address is asked for between renewals, and how soon a lost mapping is asked again.
    static constexpr double checkInterval = 120.0;
    // A router granting a very short lifetime is still not asked more often than this.
    static constexpr double shortestRenewal = 5.0;

    explicit PortMapper(Environment environment = {});
    ~PortMapper() override;
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    void map(std::uint16_t internalPort, std::uint16_t externalPort) override;
    void stop() override;

    // The router's address this request talks to, dotted decimal; none while idle.
    std::optional<std::string> gatewayAddress() const;

private:
    enum class Phase { idle, address, mapping };
    struct Session;

    void beginCycle(bool renew);
    bool send(Phase phase);
    void readAnswers();
    void poll();
    void answerTimedOut();
    void addressAnswered(std::optional<std::string> address, std::optional<std::uint32_t> epoch);
    void mappingAnswered(std::uint16_t externalPort, std::uint32_t lifetime, std::uint32_t epoch);
    void failed();
    bool epochWentBack(std::uint32_t epoch);
    void scheduleNextCycle();
    void report(std::optional<Mapping> mapping);
    void cancelTimers();
    void closeSession(bool deleteMapping);

    std::shared_ptr<kelderin::Queue> queue_;
    const kelderin::Clock& clock_;
    std::optional<std::string> forcedGateway_;

    std::unique_ptr<Session> session_;
    // Bumped by every map and stop, so that a report posted for an earlier request is dropped.
    std::uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace platform
