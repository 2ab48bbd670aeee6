#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/LocalTime.h"
#include "Kelderin/channels/FileDesk.h"
#include "support/Wait.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using dunmere::FakeHostEnvironment;
using dunmere::HostService;
using kelderin::Json::Value;
using kelderin::RendezvousMode;
using Kind = platform::PowerAssertions::Kind;

namespace {

// Counts the emissions of one change signal.
struct SignalCount {
    template <typename Signal>
    SignalCount(dunmere::HostApi* host, Signal signal) {
        QObject::connect(host, signal, [this] { ++n; });
    }
    int count() const { return n; }
    int n = 0;
};

struct Host : ::testing::Test {
    QTemporaryDir scratch;
    FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};

    std::unique_ptr<HostService> make() { return std::make_unique<HostService>(fakes.environment()); }

    static bool endsWith(const std::string& line, const std::string& text) {
        return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        return int(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return endsWith(line, text); }));
    }
};

}  // namespace

TEST_F(Host, ReadsEverySettingWithItsDefaultAndOddStoredTypes) {
    struct Row {
        const char* key;
        std::optional<Value> stored;
        std::function<void(const HostService&)> check;
    };
    const Row rows[] = {
        {"remoteEnabled", {}, [](auto& h) { EXPECT_TRUE(h.remoteEnabled()); }},
        {"remoteEnabled", Value(false), [](auto& h) { EXPECT_FALSE(h.remoteEnabled()); }},
        {"remoteEnabled", Value("false"), [](auto& h) { EXPECT_TRUE(h.remoteEnabled()); }},
        {"remoteEnabled", Value(0), [](auto& h) { EXPECT_TRUE(h.remoteEnabled()); }},
        {"relayEnabled", Value(false), [](auto& h) { EXPECT_FALSE(h.relayEnabled()); }},
        {"relayEnabled", Value("no"), [](auto& h) { EXPECT_TRUE(h.relayEnabled()); }},
        {"keepAwake", Value(false), [](auto& h) { EXPECT_FALSE(h.keepAwake()); }},
        {"keepAwake", Value("false"), [](auto& h) { EXPECT_TRUE(h.keepAwake()); }},
        {"stayAvailable", {}, [](auto& h) { EXPECT_FALSE(h.stayAvailable()); }},
        {"stayAvailable", Value(true), [](auto& h) { EXPECT_TRUE(h.stayAvailable()); }},
        {"stayAvailable", Value("true"), [](auto& h) { EXPECT_FALSE(h.stayAvailable()); }},
        {"rendezvousMode", {}, [](auto& h) { EXPECT_EQ(h.rendezvousMode(), RendezvousMode::duckDNS); }},
        {"rendezvousMode", Value("iCloud"), [](auto& h) { EXPECT_EQ(h.rendezvousMode(), RendezvousMode::iCloud); }},
        {"rendezvousMode", Value("icloud"), [](auto& h) { EXPECT_EQ(h.rendezvousMode(), RendezvousMode::duckDNS); }},
        {"ddnsDomain", {}, [](auto& h) { EXPECT_EQ(h.ddnsDomain(), ""); }},
        {"ddnsDomain", Value("myhome"), [](auto& h) { EXPECT_EQ(h.ddnsDomain(), "myhome"); }},
        {"ddnsDomain", Value(7), [](auto& h) { EXPECT_EQ(h.ddnsDomain(), ""); }},
        {"manualIPv6", {}, [](auto& h) { EXPECT_EQ(h.manualIPv6(), std::nullopt); }},
        {"manualIPv6", Value("[2001:db8::1]:50000"),
         [](auto& h) { EXPECT_EQ(h.manualIPv6(), "[2001:db8::1]:50000"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.key << " = " << (row.stored ? row.stored->dump() : "absent"));
        FakeHostEnvironment env(fakes.folder);
        if (row.stored) env.defaults->setValue(row.key, *row.stored);
        HostService host(env.environment());
        row.check(host);
        // Reading never writes a setting back.
        EXPECT_EQ(env.defaults->value(row.key), row.stored);
    }
}

TEST_F(Host, KeepsAStoredRemotePortInRangeAndRedrawsAndStoresAnythingElse) {
    struct Row {
        Value stored;
        bool kept;
    };
    const Row rows[] = {
        {Value(20000), true},  {Value(65000), true},    {Value(41234), true},  {Value(41234.0), true},
        {Value(19999), false}, {Value(65001), false},   {Value(-5), false},    {Value("30000"), false},
        {Value(true), false},  {Value(41234.5), false}, {Value(-45001), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored.dump());
        platform::MemoryDefaults defaults;
        defaults.setValue("remotePort", row.stored);
        const auto port = HostService::loadRemotePort(defaults);
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 65000);
        if (row.kept) {
            EXPECT_EQ(port, row.stored.get<double>());
        }
        EXPECT_EQ(defaults.value("remotePort"), row.kept ? row.stored : Value(std::int64_t(port)));
        // Once stored it never changes.
        EXPECT_EQ(HostService::loadRemotePort(defaults), port);
    }
    platform::MemoryDefaults fresh;
    const auto drawn = HostService::loadRemotePort(fresh);
    EXPECT_EQ(fresh.integer("remotePort"), drawn);
}

TEST_F(Host, BuildingOpensNothingAndReadsWhatTheStartNeeds) {
    fakes.wakeForNetwork = true;
    fakes.pasteboard->writeText("copied before the start");
    const auto baseline = fakes.pasteboard->changeCount();
    ASSERT_GT(baseline, 0);
    fakes.computerName = std::string(60, 'a') + "\xc3\xa9\xc3\xa9";  // 64 bytes: the second é does not fit
    auto host = make();
    EXPECT_FALSE(fakes.publisher->published);
    EXPECT_EQ(host->localPort(), std::nullopt);
    EXPECT_EQ(fakes.queue->pendingTimers(), 0u);
    EXPECT_TRUE(fakes.power->held.empty());
    EXPECT_EQ(fakes.keys.count("device-identity-v2"), 0u);
    EXPECT_EQ(host->deviceID(), "\u2026");
    EXPECT_EQ(host->state(), kelderin::ConnectionState::idle);
    EXPECT_EQ(host->routerMapping(), "Off");
    EXPECT_EQ(host->ddnsStatus(), "Dynamic DNS off");
    EXPECT_EQ(host->rendezvousStatus(), "Cloud rendezvous off");
    EXPECT_EQ(host->wakeForNetwork(), true);
    EXPECT_EQ(host->clipboardBaseline(), baseline);
    EXPECT_EQ(host->hostName(), std::string(60, 'a') + "\xc3\xa9");
    EXPECT_TRUE(std::filesystem::is_directory(fakes.folder / "Downloads" / "Ostrel"));
    EXPECT_TRUE(host->soundWanted()->get());
}

TEST_F(Host, StartMakesTheComputerVisibleOnceAndRepeatsOnlyItsCheapSteps) {
    auto host = make();
    SignalCount listening(host.get(), &dunmere::HostApi::listeningChanged);
    host->start();

    ASSERT_TRUE(host->listening());
    EXPECT_EQ(listening.count(), 1);
    ASSERT_TRUE(host->localPort());
    EXPECT_NE(*host->localPort(), 0);
    EXPECT_EQ(host->deviceID().size(), 16u);
    EXPECT_EQ(host->deviceID(), host->identity()->deviceID());
    EXPECT_FALSE(host->hardwareKey());
    EXPECT_TRUE(fakes.keys.at("device-identity-v2")->data.has_value());
    EXPECT_EQ(fakes.publisher->name, "Studio");
    EXPECT_EQ(fakes.publisher->type, "_farlink._tcp");
    EXPECT_EQ(fakes.publisher->port, *host->localPort());
    EXPECT_EQ(fakes.remoteAccess->starts, 1);
    EXPECT_EQ(fakes.remoteAccess->relayParking, std::vector<bool>{true});
    EXPECT_EQ(fakes.notifier->prepared, 1);
    EXPECT_EQ(count(host->log(), "  Waiting for iPhone"), 1);

    fakes.publisher->report(platform::ServicePublisher::Report::Kind::registered);
    EXPECT_TRUE(host->announced());
    EXPECT_EQ(count(host->log(), "  Visible to iPhones on this Wi-Fi"), 1);

    // Again: no second listener or announcement, no second remote start; keep-awake and notices repeat.
    const auto port = host->localPort();
    const std::string deviceID = host->deviceID();
    fakes.defaults->set("stayAvailable", true);  // read at build only: the setter is the way
    host->setStayAvailable(true);
    fakes.power->held.clear();
    host->start();
    EXPECT_EQ(host->localPort(), port);
    EXPECT_EQ(host->deviceID(), deviceID);
    EXPECT_EQ(fakes.publisher->publishCount, 1);
    EXPECT_EQ(fakes.remoteAccess->starts, 1);
    EXPECT_EQ(fakes.notifier->prepared, 2);
    EXPECT_EQ(fakes.power->reasonHeld(Kind::idleSystemSleep), std::nullopt);  // held already: nothing new
    EXPECT_TRUE(host->listening());
    EXPECT_EQ(listening.count(), 1);
}

TEST_F(Host, SaysOnceAfterFiveSecondsWhenTheServiceWasNeverAnnounced) {
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        FakeHostEnvironment env(fakes.folder / (registered ? "a" : "b"));
        HostService host(env.environment());
        host.start();
        if (registered) env.publisher->report(platform::ServicePublisher::Report::Kind::registered);
        env.queue->advance(4.9);
        EXPECT_EQ(count(host.log(), HostService::notVisibleText), 0);
        env.queue->advance(0.2);
        env.queue->advance(60);
        EXPECT_EQ(count(host.log(), HostService::notVisibleText), registered ? 0 : 1);
    }
}

TEST_F(Host, AnIdentityThatCannotLoadStopsTheStartUntilTheNextCall) {
    fakes.failingAccounts.insert("device-identity-v2");
    auto host = make();
    host->start();
    EXPECT_EQ(count(host->log(), "  Couldn't start: The keyring is locked"), 1);
    EXPECT_FALSE(host->listening());
    EXPECT_FALSE(fakes.publisher->published);
    EXPECT_EQ(fakes.remoteAccess->starts, 0);
    EXPECT_EQ(fakes.queue->pendingTimers(), 0u);
    EXPECT_EQ(host->deviceID(), "\u2026");

    fakes.failingAccounts.clear();
    host->start();
    EXPECT_TRUE(host->listening());
    EXPECT_EQ(fakes.remoteAccess->starts, 1);
}

TEST_F(Host, RemoteAccessFollowsTheSettingOnlyOnceStarted) {
    fakes.defaults->set("remoteEnabled", false);
    auto host = make();
    host->setRemoteEnabled(true);  // no identity yet: nothing starts
    EXPECT_EQ(fakes.remoteAccess->starts, 0);
    EXPECT_EQ(fakes.defaults->boolValue("remoteEnabled"), true);
    host->setRemoteEnabled(false);
    host->start();
    EXPECT_EQ(fakes.remoteAccess->starts, 0);

    SignalCount changed(host.get(), &dunmere::HostApi::remoteEnabledChanged);
    host->setRemoteEnabled(true);
    host->setRemoteEnabled(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(fakes.remoteAccess->starts, 1);
    host->setRelayEnabled(false);
    EXPECT_EQ(fakes.defaults->boolValue("relayEnabled"), false);
    host->setRemoteEnabled(false);
    EXPECT_EQ(fakes.remoteAccess->stops, 1);
    EXPECT_EQ(fakes.remoteAccess->relayParking, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(host->routerMapping(), "Off");
    EXPECT_FALSE(host->remoteListening());
}

TEST_F(Host, KeepAwakeSettingsAreSavedAndHeldWhileTheyAskForIt) {
    auto host = make();
    host->start();
    EXPECT_TRUE(fakes.power->held.empty());  // nobody connected
    host->setStayAvailable(true);
    EXPECT_EQ(fakes.defaults->boolValue("stayAvailable"), true);
    EXPECT_EQ(fakes.power->reasonHeld(Kind::idleSystemSleep), dunmere::KeepAwake::availableReason);
    host->setKeepAwake(false);
    EXPECT_EQ(fakes.defaults->boolValue("keepAwake"), false);
    host->setStayAvailable(false);
    EXPECT_TRUE(fakes.power->held.empty());
}

TEST_F(Host, TheLogKeepsTheNewestFiftyLinesAndWritesEachToTheJournalFirst) {
    auto host = make();
    SignalCount changed(host.get(), &dunmere::HostApi::logChanged);
    for (int i = 1; i <= 51; ++i) host->log("line " + std::to_string(i));
    ASSERT_EQ(host->log().size(), 50u);
    EXPECT_EQ(host->log().front(), dunmere::LocalTime::timeOfDay(fakes.clock.now()) + "  line 2");
    EXPECT_TRUE(endsWith(host->log().back(), "  line 51"));
    EXPECT_EQ(changed.count(), 51);
    dunmere::SessionJournal journal(fakes.folder / "state" / "Farlink");
    EXPECT_EQ(journal.recent(100).size(), 51u);
}

TEST_F(Host, AnEmptyLogIsRefilledFromTheJournalAtStart) {
    {
        dunmere::SessionJournal journal(fakes.folder / "state" / "Farlink");
        for (int i = 1; i <= 60; ++i) journal.append("earlier " + std::to_string(i), fakes.clock.now() - 100 + i);
    }
    auto host = make();
    host->start();
    // The newest 50 of the journal, then this start's own line.
    ASSERT_EQ(host->log().size(), 50u);
    EXPECT_TRUE(endsWith(host->log()[0], "  earlier 12"));
    EXPECT_TRUE(endsWith(host->log()[48], "  earlier 60"));
    EXPECT_TRUE(endsWith(host->log()[49], "  Waiting for iPhone"));
    EXPECT_EQ(host->log()[48].find(dunmere::LocalTime::dateAndTime(fakes.clock.now() - 40)), 0u);
}

TEST_F(Host, HandsALoopbackConnectionToAdmissionAndCountsItWhenItGoesBeforeItsHandshake) {
    auto host = make();
    host->start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, *host->localPort());
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return host->arrivals().size() == 1;
    }));
    // It shakes hands beside the session slot, which stays free.
    EXPECT_EQ(host->peer(), nullptr);
    // The host says nothing before the phone's hello.
    EXPECT_EQ(socket.bytesAvailable(), 0);
    socket.abort();
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return host->arrivals().empty();
    }));
    fakes.queue->advance(dunmere::HostService::turnedAwayInterval);
    EXPECT_EQ(count(host->log(), "  Turned away 1 connection that did not finish a handshake in the last minute"), 1);
    EXPECT_EQ(count(host->log(), "  Connection failed"), 0);
    EXPECT_TRUE(host->listening());
}

TEST_F(Host, PairingCodeIsShownOnlyOnceTheIdentityIsLoadedAndExpiresAfterTwoMinutes) {
    auto host = make();
    host->setGuestPairing(true);
    host->showPairingCode();
    EXPECT_FALSE(host->guestPairing());
    EXPECT_FALSE(host->invite());

    host->start();
    SignalCount invite(host.get(), &dunmere::HostApi::inviteChanged);
    host->showPairingCode();
    ASSERT_TRUE(host->invite());
    EXPECT_EQ(host->invite()->hostName, "Studio");
    EXPECT_TRUE(host->gate().isOpen());
    EXPECT_EQ(count(host->log(), "  Pairing code shown (expires in 2 min)"), 1);

    fakes.clock.advance(119);
    host->expirePairingCode();
    EXPECT_TRUE(host->invite());
    fakes.clock.advance(1);
    host->expirePairingCode();
    EXPECT_FALSE(host->invite());
    EXPECT_FALSE(host->gate().isOpen());
    EXPECT_EQ(count(host->log(), "  Pairing code expired"), 1);
    EXPECT_EQ(invite.count(), 2);

    host->showPairingCode();
    host->cancelPairingCode();
    EXPECT_FALSE(host->invite());
    EXPECT_FALSE(host->gate().isOpen());
}

TEST_F(Host, ManualIPv6IsNormalisedStoredOrRefusedKeepingTheLastGoodOne) {
    fakes.defaults->set("remotePort", 41000);
    auto host = make();
    host->setManualIPv6("  2001:db8::5  ");
    EXPECT_EQ(host->manualIPv6(), "[2001:db8::5]:41000");
    EXPECT_EQ(fakes.defaults->string("manualIPv6"), "[2001:db8::5]:41000");

    for (const char* refused : {"fe80::1", "not an address", "[2001:db8::5]:0"}) {
        SCOPED_TRACE(refused);
        host->setManualIPv6(refused);
        EXPECT_EQ(host->manualIPv6Error(),
                  "Enter a global IPv6 like [2600:\u2026]:41000 (or leave blank to auto-detect).");
        EXPECT_EQ(host->manualIPv6(), "[2001:db8::5]:41000");
    }
    host->setManualIPv6(" \t ");
    EXPECT_EQ(host->manualIPv6(), std::nullopt);
    EXPECT_EQ(host->manualIPv6Error(), std::nullopt);
    EXPECT_FALSE(fakes.defaults->contains("manualIPv6"));
}

TEST_F(Host, DynamicDNSFormSavesTheDomainKeepsAStoredTokenAndReconfiguresWhileRemoteAccessRuns) {
    auto host = make();
    EXPECT_FALSE(host->hasDynamicDNSToken());
    host->start();
    // Started in DuckDNS mode with no name: the hint.
    EXPECT_EQ(host->ddnsStatus(),
              "Dynamic DNS off \u2014 add a free DuckDNS name so your phone can reconnect after your IP changes.");

    host->setDynamicDNS("  myhome\t", " secret-token ");
    EXPECT_EQ(host->ddnsDomain(), "myhome");
    EXPECT_EQ(fakes.defaults->string("ddnsDomain"), "myhome");
    EXPECT_TRUE(host->hasDynamicDNSToken());
    EXPECT_EQ(fakes.dynamicDNS->domain, "myhome");
    EXPECT_EQ(fakes.dynamicDNS->token, "secret-token");
    EXPECT_EQ(fakes.dynamicDNS->starts, 1);

    host->setDynamicDNS("other", "  ");
    EXPECT_EQ(fakes.dynamicDNS->domain, "other");
    EXPECT_EQ(fakes.dynamicDNS->token, "secret-token");
    fakes.dynamicDNS->onStatus({"Hostname points at 198.51.100.4", true});
    EXPECT_EQ(host->ddnsStatus(), "Hostname points at 198.51.100.4");
    // Nothing of the token reached the log.
    for (const auto& line : host->log()) EXPECT_EQ(line.find("secret"), std::string::npos);

    host->setRendezvousMode(RendezvousMode::iCloud);
    EXPECT_EQ(fakes.defaults->string("rendezvousMode"), "iCloud");
    EXPECT_EQ(host->ddnsStatus(), "Dynamic DNS off (using iCloud)");
    EXPECT_EQ(fakes.remoteAccess->modesApplied.back(), RendezvousMode::iCloud);

    fakes.failingAccounts.insert("duckdns-token");
    EXPECT_FALSE(host->hasDynamicDNSToken());
}

TEST_F(Host, PermissionsAndRemovalChangeTheStoreAndTheListTheWindowShows) {
    auto host = make();
    host->start();
    kelderin::TrustedDevice phone(kelderin::Bytes(65, 4), "Ana's phone", kelderin::Date{1000});
    host->trust().add(phone);
    host->setPermission(kelderin::Permissions::terminal, true, phone);
    ASSERT_EQ(host->trusted().size(), 1u);
    EXPECT_EQ(host->trusted()[0].effectivePermissions(),
              kelderin::Permissions::standard | kelderin::Permissions::terminal);
    EXPECT_EQ(count(host->log(), "  Ana's phone: Terminal on"), 1);

    SignalCount trusted(host.get(), &dunmere::HostApi::trustedChanged);
    host->removeDevice(phone);
    EXPECT_TRUE(host->trusted().empty());
    EXPECT_TRUE(host->trust().devices().empty());
    EXPECT_EQ(trusted.count(), 1);
    EXPECT_EQ(count(host->log(), "  Removed Ana's phone (" + phone.id() + ")"), 1);
}
