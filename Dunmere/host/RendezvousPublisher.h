#pragma once

#include "Dunmere/shared/CloudDatabase.h"
#include "Dunmere/shared/RendezvousResolver.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dunmere {

// Publishes this computer's public address as one cloud record, so that a viewer can look it up by the
// device id and dial it directly. Made without a cloud database (none exists on Linux), it reports at once
// that the cloud is unavailable and every publish does nothing. Main thread only: every status is delivered
// by a hop to the main queue.
class RendezvousPublisher final {
public:
    struct Status {
        enum class Kind { published, unavailable, failed, off, publishing };
        Kind kind = Kind::off;
        std::string host;          // published
        kelderin::Date time;       // published
        std::string reason;        // unavailable, failed

        static Status published(std::string host, kelderin::Date time) {
            return {Kind::published, std::move(host), time, {}};
        }
        static Status unavailable(std::string reason) { return {Kind::unavailable, {}, {}, std::move(reason)}; }
        static Status failed(std::string reason) { return {Kind::failed, {}, {}, std::move(reason)}; }
        static Status off() { return {}; }
        static Status publishing() { return {Kind::publishing, {}, {}, {}}; }

        // The status line the host shows.
        std::string text() const;
        bool operator==(const Status&) const = default;
    };

    static constexpr const char* recordType = "Endpoint";
    static constexpr const char* recordPrefix = RendezvousResolver::recordPrefix;
    static constexpr const char* noDatabaseReason = RendezvousResolver::noDatabaseReason;
    static constexpr const char* containerIdentifier = "iCloud.com.ambrevale.farlink";

    // deviceID: 16 lower-case hex digits; fingerprint: the Base64 of the 16-byte host-key hash. The container
    // identifier names the database a cloud build would use; it is kept and not used here.
    RendezvousPublisher(std::string deviceID, std::string fingerprint, std::string container,
                        std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock,
                        std::shared_ptr<CloudDatabase> database = nullptr);
    ~RendezvousPublisher();

    std::function<void(Status)> onStatus;

    void publish(const std::string& host, std::uint16_t port, const std::optional<std::string>& ipv6);
    // Forgets the last host and port and reports off.
    void switchOff();
    // The rendezvous was chosen again: without a database, says again why nothing will be published (a status
    // of off would read as if it were simply not chosen).
    void switchOn();

    const std::string& recordName() const { return recordName_; }
    bool hasDatabase() const { return database_ != nullptr; }

private:
    struct Pending {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> ipv6;
    };
    void report(Status status);
    void accountChecked(std::optional<std::string> unavailableReason);
    void write(std::optional<CloudDatabase::Record> fetched, std::optional<CloudDatabase::Error> error,
               Pending what);
    void fail(const std::string& description);

    std::shared_ptr<CloudDatabase> database_;
    std::string recordName_;
    std::string fingerprint_;
    std::string container_;
    std::shared_ptr<kelderin::Queue> queue_;
    kelderin::Clock& clock_;
    std::optional<std::string> lastHost_;
    std::optional<std::uint16_t> lastPort_;
    bool accountOK_ = false;
    std::optional<Pending> pending_;
    std::shared_ptr<RendezvousPublisher*> self_ = std::make_shared<RendezvousPublisher*>(this);
};

}  // namespace dunmere
