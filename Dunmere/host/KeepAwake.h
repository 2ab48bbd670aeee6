#pragma once

#include "Platform/Power/PowerAssertions.h"

#include <memory>
#include <optional>

namespace dunmere {

// Holds the power assertions that keep this computer reachable: idle system sleep is prevented while a device
// is connected or the user wants the computer available, idle display sleep while a connected device watches
// the screen. `update` is idempotent; a refused creation is retried at the next update. An assertion that is
// no longer wanted when its creation completes is released at once. Used on the main thread.
class KeepAwake {
public:
    static constexpr const char* availableReason = "Ostrel: keep this Mac available for your iPhone";
    static constexpr const char* connectedReason = "Ostrel: a paired device is connected";
    static constexpr const char* sharingReason = "Ostrel: screen is being shared";

    explicit KeepAwake(std::shared_ptr<platform::PowerAssertions> power);
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    void update(bool connected, bool streaming, bool stayAvailable);

    bool holdsSystem() const { return system_.handle.has_value(); }
    bool holdsDisplay() const { return display_.handle.has_value(); }

private:
    using Kind = platform::PowerAssertions::Kind;
    struct Assertion {
        Kind kind;
        std::optional<platform::PowerAssertions::Handle> handle;
        bool creating = false;
        bool wanted = false;
    };

    void bring(Assertion& assertion, bool wanted, const char* reason);

    std::shared_ptr<platform::PowerAssertions> power_;
    Assertion system_{Kind::idleSystemSleep, std::nullopt};
    Assertion display_{Kind::idleDisplaySleep, std::nullopt};
    // Completions that arrive after this object is gone release what they got.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dunmere
