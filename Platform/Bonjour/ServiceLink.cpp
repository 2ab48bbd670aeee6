#include "Platform/Bonjour/ServiceLink.h"

#include "Kelderin/link/NWByteLink.h"

namespace platform {

std::shared_ptr<ServiceLink> ServiceLink::create(FoundService service, Resolve resolve) {
    return std::shared_ptr<ServiceLink>(new ServiceLink(std::move(service), std::move(resolve)));
}

void ServiceLink::start(std::shared_ptr<kelderin::Queue> queue, StateHandler onState, ViabilityHandler onViability) {
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    onViability_ = std::move(onViability);
    resolving_ = resolve_(service_, queue_,
                          [weak = weak_from_this()](std::optional<ResolvedService> address, std::string error) {
                              if (const auto self = weak.lock()) self->resolved(std::move(address), error);
                          });
}

void ServiceLink::resolved(std::optional<ResolvedService> address, const std::string& error) {
    resolving_.reset();
    if (cancelled_) return;
    if (!address) {
        error_ = "Couldn't resolve " + service_.name + ": " + error;
        if (pendingReceive_) std::exchange(pendingReceive_, nullptr)(std::nullopt, true, error_);
        if (onState_) onState_(kelderin::ByteLinkState::failed);
        return;
    }
    address_ = address;
    inner_ = kelderin::NWByteLink::dial(QString::fromStdString(address->host), address->port);
    innerForOtherThreads_ = inner_.get();
    inner_->start(queue_, onState_, onViability_);
    if (pendingReceive_) inner_->receive(std::exchange(pendingReceive_, nullptr));
}

void ServiceLink::receive(ReceiveHandler completion) {
    if (inner_) return inner_->receive(std::move(completion));
    if (error_ || cancelled_) return completion(std::nullopt, true, error_);
    pendingReceive_ = std::move(completion);
}

void ServiceLink::send(kelderin::ByteView bytes, SendCompletion completion) {
    if (inner_) return inner_->send(bytes, std::move(completion));
    if (completion) completion();
}

void ServiceLink::send(kelderin::Bytes bytes, SendCompletion completion) {
    if (inner_) return inner_->send(std::move(bytes), std::move(completion));
    if (completion) completion();
}

std::size_t ServiceLink::unsent() const {
    const kelderin::ByteLink* inner = innerForOtherThreads_;
    return inner ? inner->unsent() : 0;
}

void ServiceLink::cancel() {
    cancelled_ = true;
    resolving_.reset();
    if (inner_) inner_->cancel();
}

}  // namespace platform
