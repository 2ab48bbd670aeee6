#include "Dunmere/host/KeepAwake.h"

namespace dunmere {

KeepAwake::KeepAwake(std::shared_ptr<platform::PowerAssertions> power) : power_(std::move(power)) {}

KeepAwake::~KeepAwake() { *alive_ = false; }

void KeepAwake::update(bool connected, bool streaming, bool stayAvailable) {
    bring(system_, connected || stayAvailable, stayAvailable ? availableReason : connectedReason);
    bring(display_, connected && streaming, sharingReason);
}

void KeepAwake::bring(Assertion& assertion, bool wanted, const char* reason) {
    assertion.wanted = wanted;
    if (!wanted) {
        if (assertion.handle) {
            power_->release(assertion.kind, *assertion.handle);
            assertion.handle.reset();
        }
        return;
    }
    // Held already (its reason stays as it was created), or on its way.
    if (assertion.handle || assertion.creating) return;
    assertion.creating = true;
    power_->create(assertion.kind, reason,
                   [this, alive = std::weak_ptr<bool>(alive_), power = std::weak_ptr(power_),
                    kind = assertion.kind](std::optional<platform::PowerAssertions::Handle> handle) {
                       const auto living = alive.lock();
                       if (!living || !*living) {
                           if (auto stillPower = power.lock(); handle && stillPower) stillPower->release(kind, *handle);
                           return;
                       }
                       Assertion& target = kind == Kind::idleSystemSleep ? system_ : display_;
                       target.creating = false;
                       if (!handle) return;  // refused: the next update asks again
                       if (target.wanted) target.handle = handle;
                       else power_->release(kind, *handle);
                   });
}

}  // namespace dunmere
