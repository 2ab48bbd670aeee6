#include "Dunmere/shared/RendezvousResolver.h"

namespace dunmere {

using Kind = RendezvousResolver::ResolveError::Kind;

RendezvousResolver::RendezvousResolver(std::shared_ptr<kelderin::Queue> mainQueue,
                                       std::shared_ptr<CloudDatabase> database)
    : queue_(std::move(mainQueue)), database_(std::move(database)) {}

void RendezvousResolver::resolve(const std::string& deviceID, std::function<void(Result)> completion) {
    if (!database_) {
        queue_->post([completion = std::move(completion)] {
            completion(ResolveError{Kind::iCloudUnavailable, noDatabaseReason});
        });
        return;
    }
    database_->fetch(recordPrefix + deviceID,
                     [queue = queue_, completion = std::move(completion)](std::optional<CloudDatabase::Record> record,
                                                                          std::optional<CloudDatabase::Error> error) {
                         queue->post([completion, result = read(record, error)] { completion(result); });
                     });
}

RendezvousResolver::Result RendezvousResolver::read(const std::optional<CloudDatabase::Record>& record,
                                                    const std::optional<CloudDatabase::Error>& error) {
    if (error) {
        if (error->code == CloudDatabase::unknownItem) return ResolveError{Kind::notPublished, {}};
        if (error->code == CloudDatabase::notAuthenticated) return ResolveError{Kind::iCloudUnavailable, signInReason};
        return ResolveError{Kind::iCloudUnavailable, error->description};
    }
    if (!record) return ResolveError{Kind::notPublished, {}};
    const auto value = [&]<typename T>(const char* key) -> const T* {
        const auto found = record->values.find(key);
        return found == record->values.end() ? nullptr : std::get_if<T>(&found->second);
    };
    const auto* host = value.operator()<std::string>("host");
    const auto* port = value.operator()<std::int64_t>("port");
    const auto* updatedAt = value.operator()<kelderin::Date>("updatedAt");
    if (!host || host->empty() || !port || !updatedAt) return ResolveError{Kind::malformed, {}};
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto* found = value.operator()<std::string>(key);
        if (!found || found->empty()) return std::nullopt;
        return *found;
    };
    // The low 16 bits, as the record's 64-bit integer is read.
    return Endpoint{*host, static_cast<std::uint16_t>(static_cast<std::uint64_t>(*port) & 0xffff), text("ipv6"),
                    *updatedAt, text("fingerprint")};
}

}  // namespace dunmere
