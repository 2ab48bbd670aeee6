#pragma once

#include "Kelderin/base/Date.h"
#include "Kelderin/base/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dunmere {

// The viewer's lookup of the address a Mac published to the cloud, by the Mac's fingerprint. No cloud
// database exists in this build, so the lookup in use always fails as unavailable; tests give their own.
class AddressLookup {
public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        std::optional<std::string> ipv6;
        kelderin::Date updatedAt;
        std::optional<std::string> fingerprint;
        bool operator==(const Endpoint&) const = default;
    };
    struct Error {
        enum class Kind { iCloudUnavailable, notPublished, malformed };
        Kind kind;
        std::string reason;  // iCloudUnavailable only
        bool operator==(const Error&) const = default;
    };
    using Result = std::variant<Endpoint, Error>;

    virtual ~AddressLookup() = default;
    // Completes later on the main queue, never inside the call.
    virtual void resolve(const std::string& fingerprint, std::function<void(Result)> completion) = 0;
};

// The lookup of this build: the cloud is out of reach without a paid developer account.
class UnavailableAddressLookup final : public AddressLookup {
public:
    static constexpr const char* reason = "needs a paid Apple Developer account";

    explicit UnavailableAddressLookup(std::shared_ptr<kelderin::Queue> mainQueue) : queue_(std::move(mainQueue)) {}
    void resolve(const std::string&, std::function<void(Result)> completion) override {
        queue_->post([completion = std::move(completion)] { completion(Error{Error::Kind::iCloudUnavailable, reason}); });
    }

private:
    std::shared_ptr<kelderin::Queue> queue_;
};

}  // namespace dunmere
