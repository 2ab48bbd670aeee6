#include "Dunmere/host/RendezvousPublisher.h"
#include "Dunmere/shared/RendezvousResolver.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <gtest/gtest.h>

namespace {

using dunmere::CloudDatabase;
using dunmere::RendezvousPublisher;
using dunmere::RendezvousResolver;
using Status = RendezvousPublisher::Status;
using Kind = RendezvousResolver::ResolveError::Kind;
using kelderin::Date;

constexpr const char* deviceID = "0123456789abcdef";
constexpr const char* fingerprint = "AAECAwQFBgcICQoLDA0ODw==";

// A record store in memory. Saves merge the keys they set, as a save of changed keys only does.
class FakeCloudDatabase final : public CloudDatabase {
public:
    void checkAccount(AccountCompletion completion) override { completion(accountProblem); }
    void fetch(const std::string& name, FetchCompletion completion) override {
        ++fetches;
        if (fetchError) return completion(std::nullopt, fetchError);
        const auto found = records.find(name);
        if (found == records.end()) return completion(std::nullopt, Error{unknownItem, "Record not found"});
        completion(found->second, std::nullopt);
    }
    void save(Record record, SaveCompletion completion) override {
        ++saves;
        if (saveError) return completion(saveError);
        auto& stored = records.try_emplace(record.name, Record{record.type, record.name, {}}).first->second;
        for (auto& [key, value] : record.values) stored.values[key] = value;
        completion(std::nullopt);
    }

    std::map<std::string, Record> records;
    std::optional<std::string> accountProblem;
    std::optional<Error> fetchError, saveError;
    int fetches = 0, saves = 0;
};

class Rendezvous : public ::testing::Test {
protected:
    std::unique_ptr<RendezvousPublisher> makePublisher(std::shared_ptr<CloudDatabase> database) {
        auto publisher = std::make_unique<RendezvousPublisher>(deviceID, fingerprint,
                                                               RendezvousPublisher::containerIdentifier, queue, clock,
                                                               std::move(database));
        publisher->onStatus = [this](Status status) { statuses.push_back(std::move(status)); };
        return publisher;
    }
    RendezvousResolver::Result resolve(std::shared_ptr<CloudDatabase> database, const std::string& id = deviceID) {
        std::optional<RendezvousResolver::Result> result;
        RendezvousResolver(queue, std::move(database)).resolve(id, [&](RendezvousResolver::Result r) { result = r; });
        EXPECT_FALSE(result) << "resolved inside the call";
        queue->runPending();
        return result.value();
    }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::vector<Status> statuses;
};

TEST_F(Rendezvous, StatusTexts) {
    EXPECT_EQ(Status::published("198.51.100.7", {}).text(), "iCloud knows this Mac at 198.51.100.7");
    EXPECT_EQ(Status::unavailable("needs a paid Apple Developer account").text(),
              "iCloud unavailable: needs a paid Apple Developer account");
    EXPECT_EQ(Status::failed("Network unavailable").text(), "Couldn't publish address: Network unavailable");
    EXPECT_EQ(Status::off().text(), "Cloud rendezvous off");
    EXPECT_EQ(Status::publishing().text(), "Publishing address to iCloud\u2026");
}

TEST_F(Rendezvous, WithoutADatabaseThePublisherSaysSoAfterCreationAndPublishesNothing) {
    auto publisher = makePublisher(nullptr);
    EXPECT_TRUE(statuses.empty());  // delivered by a hop, so a handler set right after creation sees it
    queue->runPending();
    ASSERT_EQ(statuses, std::vector{Status::unavailable("needs a paid Apple Developer account")});
    publisher->publish("198.51.100.7", 20443, "[2001:db8::1]:20443");
    queue->runPending();
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(publisher->recordName(), "endpoint-0123456789abcdef");
    // Off, then chosen again: the reason comes back rather than a bare "off".
    publisher->switchOff();
    publisher->switchOn();
    queue->runPending();
    EXPECT_EQ(statuses, (std::vector{Status::unavailable("needs a paid Apple Developer account"), Status::off(),
                                     Status::unavailable("needs a paid Apple Developer account")}));

    const auto result = resolve(nullptr);
    EXPECT_EQ(std::get<RendezvousResolver::ResolveError>(result),
              (RendezvousResolver::ResolveError{Kind::iCloudUnavailable, "needs a paid Apple Developer account"}));
}

TEST_F(Rendezvous, PublishesTheRecordOnceAndAgainOnlyAfterAFailureOrANewAddress) {
    auto database = std::make_shared<FakeCloudDatabase>();
    // Kept until the account is known to work.
    auto publisher = makePublisher(database);
    publisher->publish("198.51.100.7", 20443, std::nullopt);
    queue->runPending();
    ASSERT_EQ(database->saves, 1);
    const auto& record = database->records.at("endpoint-0123456789abcdef");
    EXPECT_EQ(record.type, "Endpoint");
    EXPECT_EQ(std::get<std::string>(record.values.at("host")), "198.51.100.7");
    EXPECT_EQ(std::get<std::int64_t>(record.values.at("port")), 20443);
    EXPECT_EQ(std::get<std::string>(record.values.at("ipv6")), "");
    EXPECT_EQ(std::get<std::string>(record.values.at("fingerprint")), fingerprint);
    EXPECT_EQ(std::get<Date>(record.values.at("updatedAt")), Date::now(clock));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], Status::publishing());
    EXPECT_EQ(statuses[1], Status::published("198.51.100.7", Date::now(clock)));

    // The same host and port: nothing written, even with a new IPv6 endpoint.
    publisher->publish("198.51.100.7", 20443, "[2001:db8::1]:20443");
    queue->runPending();
    EXPECT_EQ(database->saves, 1);

    database->saveError = CloudDatabase::Error{4, "Network unavailable"};
    publisher->publish("198.51.100.8", 20443, std::nullopt);
    queue->runPending();
    EXPECT_EQ(statuses.back(), Status::failed("Network unavailable"));
    database->saveError.reset();
    publisher->publish("198.51.100.8", 20443, std::nullopt);
    queue->runPending();
    EXPECT_EQ(database->saves, 3);
    EXPECT_EQ(statuses.back().kind, Status::Kind::published);

    // A fetch error other than "no record yet" fails without writing; switching off forgets the address.
    database->fetchError = CloudDatabase::Error{CloudDatabase::notAuthenticated, "Not signed in"};
    publisher->publish("198.51.100.9", 20443, std::nullopt);
    queue->runPending();
    EXPECT_EQ(statuses.back(), Status::failed("Not signed in"));
    EXPECT_EQ(database->saves, 3);
    database->fetchError.reset();
    publisher->switchOff();
    queue->runPending();
    EXPECT_EQ(statuses.back(), Status::off());
    publisher->publish("198.51.100.8", 20443, std::nullopt);
    queue->runPending();
    EXPECT_EQ(database->saves, 4);
}

TEST_F(Rendezvous, AnUnusableAccountIsReportedAndPublishesNothing) {
    auto database = std::make_shared<FakeCloudDatabase>();
    database->accountProblem = "no account";
    auto publisher = makePublisher(database);
    publisher->publish("198.51.100.7", 20443, std::nullopt);
    queue->runPending();
    EXPECT_EQ(statuses, std::vector{Status::unavailable("no account")});
    EXPECT_EQ(database->fetches, 0);
}

TEST_F(Rendezvous, ResolvesRecordsAndNamesEveryFailure) {
    using Record = CloudDatabase::Record;
    using Error = RendezvousResolver::ResolveError;
    const Date when{800'000'000};
    const auto record = [&](std::map<std::string, CloudDatabase::Value> values) {
        return Record{"Endpoint", "endpoint-0123456789abcdef", std::move(values)};
    };
    const std::map<std::string, CloudDatabase::Value> good{
        {"host", std::string("198.51.100.7")}, {"port", std::int64_t(20443)}, {"updatedAt", when},
        {"ipv6", std::string("[2001:db8::1]:20443")}, {"fingerprint", std::string(fingerprint)}};
    auto with = [&](const std::string& key, std::optional<CloudDatabase::Value> value) {
        auto values = good;
        if (value) values[key] = *value;
        else values.erase(key);
        return record(values);
    };
    struct Case {
        std::optional<Record> record;
        std::optional<CloudDatabase::Error> error;
        RendezvousResolver::Result expected;
    };
    const std::vector<Case> cases{
        {record(good), {}, RendezvousResolver::Endpoint{"198.51.100.7", 20443, "[2001:db8::1]:20443", when, fingerprint}},
        {with("ipv6", std::string()), {}, RendezvousResolver::Endpoint{"198.51.100.7", 20443, {}, when, fingerprint}},
        {with("fingerprint", std::int64_t(5)), {}, RendezvousResolver::Endpoint{"198.51.100.7", 20443, "[2001:db8::1]:20443", when, {}}},
        // Only the low 16 bits of the stored 64-bit port.
        {with("port", std::int64_t(0x1'0000'0000 + 65535)), {}, RendezvousResolver::Endpoint{"198.51.100.7", 65535, "[2001:db8::1]:20443", when, fingerprint}},
        {with("port", std::int64_t(-1)), {}, RendezvousResolver::Endpoint{"198.51.100.7", 65535, "[2001:db8::1]:20443", when, fingerprint}},
        {with("port", std::string("20443")), {}, Error{Kind::malformed, {}}},
        {with("port", std::nullopt), {}, Error{Kind::malformed, {}}},
        {with("host", std::string()), {}, Error{Kind::malformed, {}}},
        {with("host", std::int64_t(1)), {}, Error{Kind::malformed, {}}},
        {with("updatedAt", std::string("yesterday")), {}, Error{Kind::malformed, {}}},
        {{}, CloudDatabase::Error{11, "Record not found"}, Error{Kind::notPublished, {}}},
        {{}, CloudDatabase::Error{9, "Not authenticated"}, Error{Kind::iCloudUnavailable, "sign in to iCloud on this iPhone"}},
        {{}, CloudDatabase::Error{4, "Network unavailable"}, Error{Kind::iCloudUnavailable, "Network unavailable"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto database = std::make_shared<FakeCloudDatabase>();
        if (cases[i].record) database->records[cases[i].record->name] = *cases[i].record;
        database->fetchError = cases[i].error;
        EXPECT_EQ(resolve(database), cases[i].expected) << "case " << i;
    }
    // Another device's id finds nothing.
    auto database = std::make_shared<FakeCloudDatabase>();
    database->records["endpoint-0123456789abcdef"] = record(good);
    EXPECT_EQ(resolve(database, "fedcba9876543210"), RendezvousResolver::Result(Error{Kind::notPublished, {}}));
}

}  // namespace
