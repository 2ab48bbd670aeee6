#pragma once

#include "Dunmere/shared/CloudDatabase.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dunmere {

// Looks up the address a host published (RendezvousPublisher) by its device id. Made without a cloud
// database (none exists on Linux), every lookup fails with the reason the publisher shows.
class RendezvousResolver final {
public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        std::optional<std::string> ipv6;
        kelderin::Date updatedAt;
        std::optional<std::string> fingerprint;

        bool operator==(const Endpoint&) const = default;
    };
    struct ResolveError {
        enum class Kind { iCloudUnavailable, notPublished, malformed };
        Kind kind;
        std::string reason;  // iCloudUnavailable

        bool operator==(const ResolveError&) const = default;
    };
    using Result = std::variant<Endpoint, ResolveError>;

    static constexpr const char* signInReason = "sign in to iCloud on this iPhone";
    // Shared with the publisher: the record name is this prefix and the device id; without a database both
    // sides give this reason.
    static constexpr const char* recordPrefix = "endpoint-";
    static constexpr const char* noDatabaseReason = "needs a paid Apple Developer account";

    explicit RendezvousResolver(std::shared_ptr<kelderin::Queue> mainQueue,
                                std::shared_ptr<CloudDatabase> database = nullptr);

    // Ends on the main queue, never inside the call.
    void resolve(const std::string& deviceID, std::function<void(Result)> completion);

    // What a fetched record reads as.
    static Result read(const std::optional<CloudDatabase::Record>& record,
                       const std::optional<CloudDatabase::Error>& error);

private:
    std::shared_ptr<kelderin::Queue> queue_;
    std::shared_ptr<CloudDatabase> database_;
};

}  // namespace dunmere
