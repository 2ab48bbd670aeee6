#include "Dunmere/host/RendezvousPublisher.h"

#include <utility>

namespace dunmere {

std::string RendezvousPublisher::Status::text() const {
    switch (kind) {
    case Kind::published: return "iCloud knows this Mac at " + host;
    case Kind::unavailable: return "iCloud unavailable: " + reason;
    case Kind::failed: return "Couldn't publish address: " + reason;
    case Kind::off: return "Cloud rendezvous off";
    case Kind::publishing: return "Publishing address to iCloud\u2026";
    }
    return {};
}

RendezvousPublisher::RendezvousPublisher(std::string deviceID, std::string fingerprint, std::string container,
                                         std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock,
                                         std::shared_ptr<CloudDatabase> database)
    : database_(std::move(database)),
      recordName_(recordPrefix + deviceID),
      fingerprint_(std::move(fingerprint)),
      container_(std::move(container)),
      queue_(std::move(mainQueue)),
      clock_(clock) {
    if (!database_) {
        report(Status::unavailable(noDatabaseReason));
        return;
    }
    // Publishing waits until the account is known to be usable; what is asked meanwhile is kept.
    database_->checkAccount([queue = queue_, weak = std::weak_ptr(self_)](std::optional<std::string> reason) {
        queue->post([weak, reason = std::move(reason)] {
            if (auto self = weak.lock()) (*self)->accountChecked(reason);
        });
    });
}

RendezvousPublisher::~RendezvousPublisher() = default;

void RendezvousPublisher::report(Status status) {
    queue_->post([weak = std::weak_ptr(self_), status = std::move(status)] {
        if (auto self = weak.lock(); self && (*self)->onStatus) (*self)->onStatus(status);
    });
}

void RendezvousPublisher::accountChecked(std::optional<std::string> unavailableReason) {
    if (unavailableReason) return report(Status::unavailable(*unavailableReason));
    accountOK_ = true;
    if (auto pending = std::exchange(pending_, std::nullopt)) publish(pending->host, pending->port, pending->ipv6);
}

void RendezvousPublisher::publish(const std::string& host, std::uint16_t port, const std::optional<std::string>& ipv6) {
    if (!database_) return;
    if (!accountOK_) {
        pending_ = Pending{host, port, ipv6};
        return;
    }
    // A changed IPv6 endpoint alone does not republish.
    if (lastHost_ == host && lastPort_ == port) return;
    lastHost_ = host;
    lastPort_ = port;
    report(Status::publishing());
    database_->fetch(recordName_, [queue = queue_, weak = std::weak_ptr(self_), what = Pending{host, port, ipv6}](
                                      std::optional<CloudDatabase::Record> record,
                                      std::optional<CloudDatabase::Error> error) mutable {
        queue->post([weak, record = std::move(record), error = std::move(error), what = std::move(what)]() mutable {
            if (auto self = weak.lock()) (*self)->write(std::move(record), std::move(error), std::move(what));
        });
    });
}

void RendezvousPublisher::write(std::optional<CloudDatabase::Record> fetched, std::optional<CloudDatabase::Error> error,
                                Pending what) {
    if (error && error->code != CloudDatabase::unknownItem) return fail(error->description);
    CloudDatabase::Record record =
        fetched && !error ? std::move(*fetched) : CloudDatabase::Record{recordType, recordName_, {}};
    record.values["host"] = what.host;
    record.values["port"] = std::int64_t(what.port);
    record.values["ipv6"] = what.ipv6.value_or("");
    record.values["fingerprint"] = fingerprint_;
    record.values["updatedAt"] = kelderin::Date::now(clock_);
    database_->save(std::move(record), [queue = queue_, weak = std::weak_ptr(self_),
                                        host = what.host](std::optional<CloudDatabase::Error> error) {
        queue->post([weak, error = std::move(error), host] {
            auto self = weak.lock();
            if (!self) return;
            RendezvousPublisher& publisher = **self;
            if (error) return publisher.fail(error->description);
            publisher.report(Status::published(host, kelderin::Date::now(publisher.clock_)));
        });
    });
}

void RendezvousPublisher::fail(const std::string& description) {
    // The next publish of the same address tries again.
    lastHost_.reset();
    lastPort_.reset();
    report(Status::failed(description));
}

void RendezvousPublisher::switchOn() {
    if (!database_) report(Status::unavailable(noDatabaseReason));
}

void RendezvousPublisher::switchOff() {
    lastHost_.reset();
    lastPort_.reset();
    report(Status::off());
}

}  // namespace dunmere
