#include "Platform/PortMapping/PortMapper.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "support/FakeNatPmpResponder.h"
#include "support/Wait.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace {

using platform::PortMapper;
using Mapping = PortMapper::Mapping;
using testsupport::FakeNatPmpResponder;
using testsupport::waitFor;

// The responder speaks the same bytes as the router a real NAT-PMP client expects.
TEST(FakeNatPmpResponderTest, AnswersTheRealNatpmpClient) {
    kelderin::FakeClock clock;
    FakeNatPmpResponder router(clock);
    struct Case {
        QStringList arguments;
        std::uint16_t mappingResult;
        QString expected;
    };
    const std::vector<Case> cases = {
        {{}, 0, "Public IP address : 203.0.113.7"},
        {{"-a", "40000", "40001", "tcp", "60"}, 0, "Mapped public port 40000 protocol TCP to local port 40001 liftime 60"},
        {{"-a", "40000", "40001", "tcp", "60"}, 2, "readnatpmpresponseorretry returned -51"},
    };
    for (const auto& c : cases) {
        router.mappingResult = c.mappingResult;
        QProcess natpmpc;
        natpmpc.start("/usr/bin/natpmpc", QStringList{"-g", router.address()} + c.arguments);
        ASSERT_TRUE(waitFor([&] { return natpmpc.state() == QProcess::NotRunning; })) << c.expected.toStdString();
        const QString output = QString::fromUtf8(natpmpc.readAllStandardOutput());
        EXPECT_TRUE(output.contains(c.expected)) << output.toStdString();
    }
    ASSERT_FALSE(router.requests.empty());
    EXPECT_EQ(router.mappings.size(), 1u);
    EXPECT_EQ(router.mappings.at(40001), 40000);
}

class PortMapperTest : public ::testing::Test {
protected:
    std::unique_ptr<PortMapper> makeMapper(std::optional<std::string> gateway = std::nullopt) {
        auto mapper = std::make_unique<PortMapper>(
            PortMapper::Environment{queue, &clock, gateway ? gateway : router.address().toStdString()});
        mapper->onChange = [this](std::optional<Mapping> mapping) { changes.push_back(std::move(mapping)); };
        return mapper;
    }
    // Runs the real socket and the manual queue until the predicate holds.
    bool settle(const std::function<bool()>& predicate) {
        return waitFor([&] {
            queue->runPending();
            return predicate();
        });
    }
    // Until the mapper has read the router's answers and waits for its next check (one timer left).
    bool settleIdle(std::size_t requests) {
        return settle([&] { return router.requests.size() == requests && queue->pendingTimers() == 1; });
    }
    std::size_t mappingRequests() const { return router.requestsWithOpcode(2).size(); }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    FakeNatPmpResponder router{clock};
    std::vector<std::optional<Mapping>> changes;
};

TEST_F(PortMapperTest, ReportsWhatTheRouterAnswers) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> publicAddress;
        std::uint16_t addressResult;
        std::uint16_t mappingResult;
        std::optional<std::uint16_t> grantedPort;
        std::optional<Mapping> expected;
    };
    const std::vector<Case> cases = {
        {"granted", {203, 0, 113, 7}, 0, 0, std::nullopt, Mapping{"203.0.113.7", 40001}},
        {"another port", {198, 51, 100, 200}, 0, 0, 41000, Mapping{"198.51.100.200", 41000}},
        {"address 0", {0, 0, 0, 0}, 0, 0, std::nullopt, Mapping{std::nullopt, 40001}},
        {"no public address (result 3)", {0, 0, 0, 0}, 3, 0, std::nullopt, Mapping{std::nullopt, 40001}},
        {"refused (result 2)", {203, 0, 113, 7}, 0, 2, std::nullopt, std::nullopt},
        {"out of resources (result 4)", {203, 0, 113, 7}, 0, 4, std::nullopt, std::nullopt},
        {"port 0", {203, 0, 113, 7}, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.publicAddress = c.publicAddress;
        router.addressResult = c.addressResult;
        router.mappingResult = c.mappingResult;
        router.grantedPort = c.grantedPort;
        changes.clear();
        router.requests.clear();
        auto mapper = makeMapper();
        mapper->map(40001, 40001);
        ASSERT_TRUE(settle([&] { return !changes.empty(); }));
        EXPECT_EQ(changes.front(), c.expected);
        ASSERT_GE(router.requests.size(), 2u);
        EXPECT_EQ(router.requests[0].opcode, 0);
        EXPECT_EQ(router.requests[1].opcode, 2);
        EXPECT_EQ(router.requests[1].internalPort, 40001);
        EXPECT_EQ(router.requests[1].externalPort, 40001);
        // Lifetime 0 would delete the mapping: a real lifetime is asked for.
        EXPECT_EQ(router.requests[1].lifetime, PortMapper::requestedLifetime);
        // Refused or released, the mapper deletes what it asked for.
        mapper.reset();
        ASSERT_TRUE(waitFor([&] { return router.requests.size() == 3; }));
        EXPECT_EQ(router.requests[2].lifetime, 0u);
        EXPECT_TRUE(router.mappings.empty());
        queue->runPending();
        EXPECT_EQ(changes.size(), 1u);
    }
}

TEST_F(PortMapperTest, StartFailureIsReportedBeforeMapReturns) {
    auto mapper = makeMapper("not an address");
    mapper->map(40001, 40001);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front(), std::nullopt);
    EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(PortMapperTest, SilentRouterGivesNothingAfterTheTimeoutAndIsNotAskedAgain) {
    router.silent = true;
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settle([&] { return !router.requests.empty(); }));
    queue->advance(PortMapper::answerTimeout - 0.5);
    EXPECT_TRUE(changes.empty());
    queue->advance(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front(), std::nullopt);
    const auto asked = router.requests.size();
    router.silent = false;
    queue->advance(10 * PortMapper::checkInterval);
    EXPECT_EQ(queue->pendingTimers(), 0u);
    EXPECT_EQ(router.requests.size(), asked);
}

TEST_F(PortMapperTest, RenewsAtHalfTheGrantedLifetimeAndChecksTheAddressBetween) {
    router.grantedLifetime = 600;
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    ASSERT_EQ(changes.size(), 1u);

    // At 120 s and 240 s only the public address is asked; the epoch ran on, so nothing is mapped again.
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settleIdle(3));
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settleIdle(4));
    EXPECT_EQ(mappingRequests(), 1u);
    queue->advance(59);
    ASSERT_TRUE(settleIdle(4));
    queue->advance(1);
    ASSERT_TRUE(settleIdle(6));
    ASSERT_EQ(mappingRequests(), 2u);
    EXPECT_EQ(router.requestsWithOpcode(2).back().lifetime, PortMapper::requestedLifetime);
    // The same mapping again is no change.
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(PortMapperTest, RestartedRouterGetsTheMappingAgain) {
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    for (std::size_t check = 1; check <= 3; ++check) {
        queue->advance(PortMapper::checkInterval);
        ASSERT_TRUE(settleIdle(2 + check));
    }
    ASSERT_EQ(mappingRequests(), 1u);

    router.restart();
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settleIdle(7));
    EXPECT_EQ(mappingRequests(), 2u);
    EXPECT_EQ(router.mappings.count(40001), 1u);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(PortMapperTest, NewPublicAddressIsMappedAndReported) {
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    router.publicAddress = {198, 51, 100, 9};
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settle([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes.back(), (Mapping{"198.51.100.9", 40001}));
}

TEST_F(PortMapperTest, LostRouterIsReportedAndAskedAgainLater) {
    router.grantedLifetime = 600;
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    router.silent = true;
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settle([&] { return router.requests.size() == 3; }));
    queue->advance(PortMapper::answerTimeout);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.back(), std::nullopt);

    router.silent = false;
    queue->advance(PortMapper::checkInterval);
    ASSERT_TRUE(settle([&] { return changes.size() == 3; }));
    EXPECT_EQ(changes.back(), (Mapping{"203.0.113.7", 40001}));
}

TEST_F(PortMapperTest, StopDeletesTheMappingAndNeverReports) {
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    // The router has granted; whether or not the mapper has read that yet, stop must not report it.
    ASSERT_TRUE(waitFor([&] { return router.mappings.count(40001) == 1; }));
    mapper->stop();
    ASSERT_TRUE(waitFor([&] { return router.mappings.empty(); }));
    const auto deletion = router.requests.back();
    EXPECT_EQ(deletion.opcode, 2);
    EXPECT_EQ(deletion.internalPort, 40001);
    EXPECT_EQ(deletion.lifetime, 0u);
    queue->advance(10 * PortMapper::checkInterval);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(PortMapperTest, DestructionDeletesTheMapping) {
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    ASSERT_EQ(router.mappings.size(), 1u);
    mapper.reset();
    ASSERT_TRUE(waitFor([&] { return router.mappings.empty(); }));
}

TEST_F(PortMapperTest, NewMapEndsTheRunningOne) {
    auto mapper = makeMapper();
    mapper->map(40001, 40001);
    ASSERT_TRUE(settleIdle(2));
    mapper->map(40002, 40003);
    ASSERT_TRUE(settle([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes.back(), (Mapping{"203.0.113.7", 40003}));
    EXPECT_EQ(router.mappings, (std::map<std::uint16_t, std::uint16_t>{{40002, 40003}}));
    EXPECT_EQ(queue->pendingTimers(), 1u);
}

}  // namespace

namespace {

TEST_F(PortMapperTest, OwnerMayReleaseTheMapperFromItsCallback) {
    auto mapper = makeMapper();
    mapper->onChange = [&](std::optional<Mapping> mapping) {
        changes.push_back(std::move(mapping));
        mapper.reset();
    };
    mapper->map(40001, 40001);
    ASSERT_TRUE(settle([&] { return !changes.empty(); }));
    EXPECT_EQ(mapper, nullptr);
    EXPECT_TRUE(waitFor([&] { return router.mappings.empty(); }));
}

}  // namespace
