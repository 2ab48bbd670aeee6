#pragma once

#include "Kelderin/link/ByteLink.h"
#include "Platform/Bonjour/ServiceBrowser.h"

#include <atomic>

namespace platform {

// A TCP link to a service a browser found: started, it resolves the service, then dials the address. A resolve
// that fails reports `failed`; the connection's deadline bounds the whole of it. Bytes sent before the
// connection is ready are dropped, as on any link before `ready`.
class ServiceLink final : public kelderin::ByteLink, public std::enable_shared_from_this<ServiceLink> {
public:
    using Resolve = std::function<std::shared_ptr<void>(
        const FoundService&, std::shared_ptr<kelderin::Queue>,
        std::function<void(std::optional<ResolvedService>, std::string error)>)>;

    static std::shared_ptr<ServiceLink> create(FoundService service, Resolve resolve = resolveWithAvahi);

    void start(std::shared_ptr<kelderin::Queue> queue, StateHandler onState, ViabilityHandler onViability = {}) override;
    void receive(ReceiveHandler completion) override;
    using ByteLink::send;
    void send(kelderin::ByteView bytes, SendCompletion completion) override;
    void send(kelderin::Bytes bytes, SendCompletion completion) override;
    void cancel() override;
    std::size_t unsent() const override;

    // What the resolve gave, once it has.
    const std::optional<ResolvedService>& address() const { return address_; }

private:
    ServiceLink(FoundService service, Resolve resolve) : service_(std::move(service)), resolve_(std::move(resolve)) {}
    void resolved(std::optional<ResolvedService> address, const std::string& error);

    FoundService service_;
    Resolve resolve_;
    // On the link's queue only.
    std::shared_ptr<kelderin::Queue> queue_;
    StateHandler onState_;
    ViabilityHandler onViability_;
    std::shared_ptr<void> resolving_;
    std::optional<ResolvedService> address_;
    std::shared_ptr<kelderin::ByteLink> inner_;
    std::atomic<kelderin::ByteLink*> innerForOtherThreads_ = nullptr;  // set once; inner_ keeps it alive
    ReceiveHandler pendingReceive_;
    std::optional<std::string> error_;
    bool cancelled_ = false;
};

}  // namespace platform
