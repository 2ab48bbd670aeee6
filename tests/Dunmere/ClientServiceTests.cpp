#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/SmallFile.h"
#include "Kelderin/link/ConnectionRecord.h"
#include "Kelderin/link/MemoryLink.h"
#include "Platform/Defaults/FileDefaults.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_set>

using dunmere::ClientService;
using dunmere::FakeClientEnvironment;
using kelderin::Json::Value;
using kelderin::ScreenFit;
using platform::FileDefaults;

namespace {

// A temporary XDG_CONFIG_HOME for the real settings file, restored afterwards.
class ConfigHome {
public:
    ConfigHome() : saved_(qgetenv("XDG_CONFIG_HOME")) { qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8()); }
    ~ConfigHome() {
        if (saved_.isNull()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", saved_);
    }
    std::filesystem::path file() const {
        return std::filesystem::path(dir_.path().toStdString()) / "ostrel/standard.json";
    }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
};

struct Viewer : ::testing::Test {
    QTemporaryDir scratch;
    ConfigHome config;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};

    Viewer() { fakes.defaults = std::make_shared<FileDefaults>(); }
    std::unique_ptr<ClientService> make() { return std::make_unique<ClientService>(fakes.environment()); }
    std::string settingsFile() const { return kelderin::SmallFile::read(config.file(), 1 << 20).value_or(""); }
};

}  // namespace

TEST_F(Viewer, ClientServiceReadsEverySettingWithItsFallbackFromTheFile) {
    struct Row {
        const char* key;
        std::optional<Value> stored;
        std::function<void(const ClientService&)> check;
    };
    const Row rows[] = {
        {"nothing stored", {}, [](auto& s) {
             EXPECT_FALSE(s.directInAuto());
             EXPECT_FALSE(s.useCloudRendezvous());
             EXPECT_EQ(s.fitMode(), ScreenFit::fill);
             EXPECT_FALSE(s.zoomLocked());
             EXPECT_EQ(s.pointerSpeed(), 1.0);
             EXPECT_TRUE(s.followPointer());
             EXPECT_TRUE(s.smoothMotion());
             EXPECT_EQ(s.streamQuality(), 0);
             EXPECT_TRUE(s.soundOn());
         }},
        {"directInAuto", Value(true), [](auto& s) { EXPECT_TRUE(s.directInAuto()); }},
        {"directInAuto", Value("true"), [](auto& s) { EXPECT_FALSE(s.directInAuto()); }},
        {"useCloudRendezvous", Value(true), [](auto& s) { EXPECT_TRUE(s.useCloudRendezvous()); }},
        {"useCloudRendezvous", Value(1), [](auto& s) { EXPECT_FALSE(s.useCloudRendezvous()); }},
        {"screenFit", Value("fit"), [](auto& s) { EXPECT_EQ(s.fitMode(), ScreenFit::fit); }},
        {"screenFit", Value("stretch"), [](auto& s) { EXPECT_EQ(s.fitMode(), ScreenFit::stretch); }},
        {"screenFit", Value("Stretch"), [](auto& s) { EXPECT_EQ(s.fitMode(), ScreenFit::fill); }},
        {"screenFit", Value("zoom"), [](auto& s) { EXPECT_EQ(s.fitMode(), ScreenFit::fill); }},
        {"screenFit", Value(0), [](auto& s) { EXPECT_EQ(s.fitMode(), ScreenFit::fill); }},
        {"zoomLocked", Value(true), [](auto& s) { EXPECT_TRUE(s.zoomLocked()); }},
        {"zoomLocked", Value("yes"), [](auto& s) { EXPECT_FALSE(s.zoomLocked()); }},
        {"pointerSpeed", Value(2.5), [](auto& s) { EXPECT_EQ(s.pointerSpeed(), 2.5); }},
        {"pointerSpeed", Value(3), [](auto& s) { EXPECT_EQ(s.pointerSpeed(), 3.0); }},
        {"pointerSpeed", Value("fast"), [](auto& s) { EXPECT_EQ(s.pointerSpeed(), 1.0); }},
        {"followPointer", Value(false), [](auto& s) { EXPECT_FALSE(s.followPointer()); }},
        {"followPointer", Value("false"), [](auto& s) { EXPECT_TRUE(s.followPointer()); }},
        {"smoothMotion", Value(false), [](auto& s) { EXPECT_FALSE(s.smoothMotion()); }},
        {"smoothMotion", Value(0), [](auto& s) { EXPECT_TRUE(s.smoothMotion()); }},
        {"streamQuality", Value(2), [](auto& s) { EXPECT_EQ(s.streamQuality(), 2); }},
        {"streamQuality", Value(7), [](auto& s) { EXPECT_EQ(s.streamQuality(), 7); }},
        {"streamQuality", Value("2"), [](auto& s) { EXPECT_EQ(s.streamQuality(), 0); }},
        {"streamQuality", Value(1.5), [](auto& s) { EXPECT_EQ(s.streamQuality(), 0); }},
        {"soundOn", Value(false), [](auto& s) { EXPECT_FALSE(s.soundOn()); }},
        {"soundOn", Value("false"), [](auto& s) { EXPECT_TRUE(s.soundOn()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.key << " = " << (row.stored ? row.stored->dump() : "absent"));
        ConfigHome home;
        if (row.stored) FileDefaults().setValue(row.key, *row.stored);
        const std::string before = kelderin::SmallFile::read(home.file(), 1 << 20).value_or("");
        fakes.defaults = std::make_shared<FileDefaults>();  // reads the file as a new window would
        const auto service = make();
        row.check(*service);
        // Reading never writes a setting back.
        EXPECT_EQ(kelderin::SmallFile::read(home.file(), 1 << 20).value_or(""), before);
    }
}

TEST_F(Viewer, ClientServiceSettersWriteTheirKeyForTheNextWindow) {
    {
        const auto service = make();
        service->setDirectInAuto(true);
        service->setUseCloudRendezvous(true);
        service->setSmoothMotion(false);
        service->setStreamQuality(2);
        service->setSoundOn(false);
        EXPECT_TRUE(service->directInAuto());
        EXPECT_EQ(service->streamQuality(), 2);
        EXPECT_FALSE(service->soundOn());
    }
    const auto stored = Value::parse(settingsFile());
    EXPECT_EQ(stored, Value::parse(R"({"directInAuto":true,"useCloudRendezvous":true,"smoothMotion":false,
                                       "streamQuality":2,"soundOn":false})"));
    fakes.defaults = std::make_shared<FileDefaults>();
    const auto next = make();
    EXPECT_TRUE(next->directInAuto());
    EXPECT_TRUE(next->useCloudRendezvous());
    EXPECT_FALSE(next->smoothMotion());
    EXPECT_EQ(next->streamQuality(), 2);
    EXPECT_FALSE(next->soundOn());
}

TEST_F(Viewer, ClientServiceSignalsEveryAssignmentToAnObservedMemberAndNoneForPlainOnes) {
    const auto service = make();
    QSignalSpy changes(service.get(), &ClientService::changed);

    service->authorized = true;
    service->authorized = true;  // equal: still a change for the window
    service->problem = kelderin::LinkProblem{kelderin::LinkProblem::Kind::lost, "gone"};
    service->routeNote = std::nullopt;
    service->dropsChanged = service->dropsChanged() + 1;
    EXPECT_EQ(changes.count(), 5);

    service->macSaidBye = true;
    service->lastPongMs = 42;
    service->userEnded = true;
    service->liveActivityLine = "Wi-Fi · 40 ms";
    service->routeLogQueue.push_back("step");
    EXPECT_EQ(changes.count(), 5);

    service->setSoundOn(true);  // the same value, written again and announced
    service->setStreamQuality(1);
    EXPECT_EQ(changes.count(), 7);
}

TEST_F(Viewer, ClientServiceStartsWithTheInitialValues) {
    const auto service = make();
    EXPECT_EQ(service->deviceID(), "…");
    EXPECT_FALSE(service->hardwareKey());
    EXPECT_FALSE(service->identity.has_value());
    EXPECT_EQ(service->state(), kelderin::ConnectionState::idle);
    EXPECT_TRUE(service->onWiFi);
    EXPECT_EQ(service->planChoice, kelderin::RouteChoice::automatic());
    EXPECT_EQ(service->lastKeyframeRequest.unixSeconds(), -62135596800.0);  // 0001-01-01
    EXPECT_EQ(service->liveActivityLine, "");
    EXPECT_EQ(service->lastPongMs, 0u);
    // The file desk is on Documents/From Mac and made the folder.
    EXPECT_EQ(service->files().folder(), fakes.folder / "Documents" / "From Mac");
    EXPECT_TRUE(std::filesystem::is_directory(fakes.folder / "Documents" / "From Mac"));
}

TEST_F(Viewer, ClientServiceLightStreamFollowsQualityAndRoute) {
    struct Row {
        std::int64_t quality;
        std::optional<std::string> route;
        bool light;
    };
    const Row rows[] = {
        {0, std::nullopt, false}, {0, "Pontreve", true}, {0, "Local Wi-Fi", false}, {0, "IPv4", false},
        {1, "Pontreve", false},   {2, std::nullopt, true}, {5, "Pontreve", false},
    };
    const auto service = make();
    for (const auto& row : rows) {
        service->setStreamQuality(row.quality);
        service->connectionRoute = row.route;
        EXPECT_EQ(service->isLightStream(), row.light) << row.quality << " " << row.route.value_or("none");
    }
}

TEST_F(Viewer, ClientServiceLoadIdentityFillsPairedAndTheDeviceID) {
    {
        // A Mac paired by an earlier window.
        const auto env = fakes.environment();
        kelderin::TrustStore store(env.keyStore("paired-macs"), env.keyStore("paired-macs-unreadable"));
        store.add(kelderin::TrustedDevice(kelderin::Bytes(65, 4), "Studio", kelderin::Date{1000}));
    }
    const auto service = make();
    EXPECT_TRUE(service->paired().empty());
    EXPECT_EQ(service->deviceID(), "…");

    QSignalSpy changes(service.get(), &ClientService::changed);
    service->loadIdentity();
    ASSERT_EQ(service->paired().size(), 1u);
    EXPECT_EQ(service->paired()[0].name(), "Studio");
    ASSERT_TRUE(service->identity.has_value());
    EXPECT_EQ(service->deviceID(), kelderin::DeviceIdentity::fingerprint(service->identity->publicKey()));
    EXPECT_EQ(service->deviceID().size(), 16u);
    EXPECT_FALSE(service->hardwareKey());
    EXPECT_EQ(changes.count(), 3);
    EXPECT_TRUE(service->files().onFile);

    // A second window loads the same identity.
    const auto again = make();
    again->loadIdentity();
    EXPECT_EQ(again->deviceID(), service->deviceID());
}

TEST_F(Viewer, ClientServiceShowsKeychainErrorWhenTheIdentityCannotLoad) {
    fakes.failingAccounts.insert("device-identity-v2");
    const auto service = make();
    service->loadIdentity();
    EXPECT_EQ(service->deviceID(), "keychain error");
    EXPECT_FALSE(service->identity.has_value());
    EXPECT_FALSE(service->hardwareKey());
}

TEST_F(Viewer, ClientServiceLinkReportOnlyWhileSignedInWithARoute) {
    using kelderin::LinkReport;
    const auto service = make();
    service->connectionRoute = "Local Wi-Fi";
    EXPECT_EQ(service->linkReport(), std::nullopt);
    EXPECT_EQ(service->linkQuality(), std::nullopt);
    EXPECT_FALSE(service->isOnWiFiRoute());

    service->authorized = true;
    service->connectedMac = "Studio";
    service->macs = {{"Studio", dunmere::viewer::ServiceEndpoint{"Studio", "_farlink._tcp", "local.", 2}}};
    service->routeFailures = {"Pontreve"};
    // No answer yet: silence 0; no round trip: no quality.
    EXPECT_EQ(service->linkReport(),
              LinkReport::make(LinkReport::Method::wifi, std::nullopt, std::nullopt, true, true, {"Pontreve"}, 0));
    EXPECT_EQ(service->linkQuality(), std::nullopt);
    EXPECT_TRUE(service->isOnWiFiRoute());

    service->roundTripMs = 270;
    service->streaming = true;
    service->fps = 60;
    service->lastPongMs = static_cast<std::uint64_t>(fakes.clock.now() * 1000);
    service->lastPongMonotonic = fakes.clock.monotonic();
    fakes.clock.advance(9);
    EXPECT_EQ(service->linkReport(),
              LinkReport::make(LinkReport::Method::wifi, 270, 60, true, true, {"Pontreve"}, 9000));
    EXPECT_DOUBLE_EQ(*service->linkQuality(), 0.5);

    // The wall clock set back a minute behind the last answer changes nothing: the silence is what passed.
    fakes.clock.setNow(fakes.clock.now() - 60);
    service->connectionRoute = "IPv4 (Studio)";
    service->connectedMac = "Studio (remote)";
    EXPECT_EQ(service->linkReport(),
              LinkReport::make(LinkReport::Method::direct, 270, 60, true, false, {"Pontreve"}, 9000));
    EXPECT_DOUBLE_EQ(*service->linkQuality(), 0.4);
    EXPECT_FALSE(service->isOnWiFiRoute());
}

TEST_F(Viewer, ClientServiceLiveActivityLineOnlyWhileSignedIn) {
    const auto service = make();
    service->roundTripMs = 44;
    service->refreshLiveActivityLine();
    EXPECT_EQ(service->liveActivityLine, "");
    service->authorized = true;
    service->connectionRoute = "Pontreve";
    service->refreshLiveActivityLine();
    EXPECT_EQ(service->liveActivityLine, "Pontreve · 40 ms");
    service->linkStale = true;
    service->refreshLiveActivityLine();
    EXPECT_EQ(service->liveActivityLine, "Pontreve · — ms");
}

TEST_F(Viewer, ClientServiceKeepsTheLastTwentyDropsReadableByAnotherJsonReader) {
    const auto service = make();
    QSignalSpy changes(service.get(), &ClientService::changed);
    const double start = fakes.clock.now();
    for (int i = 0; i < 21; ++i) {
        service->logDrop("Studio", "Mac stopped answering · Pontreve " + std::to_string(i));
        fakes.clock.advance(1.25);
    }
    EXPECT_EQ(service->dropsChanged(), 21);
    EXPECT_EQ(changes.count(), 21);
    const auto drops = service->loadDrops("Studio");
    ASSERT_EQ(drops.size(), 20u);
    EXPECT_EQ(drops.front().reason, "Mac stopped answering · Pontreve 1");
    EXPECT_EQ(drops.back().reason, "Mac stopped answering · Pontreve 20");

    // Python's own JSON reader sees the data under its key: an array of exactly these keys, dates counted
    // from 2001.
    QProcess python;
    python.start("python3", {"-c", R"(
import base64, datetime, json, sys
stored = json.load(open(sys.argv[1]))
drops = json.loads(base64.b64decode(stored["drops.Studio"]["$data"]))
epoch = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
first = epoch + datetime.timedelta(seconds=drops[0]["at"])
print(len(drops), sorted(drops[0]), drops[0]["mac"], drops[-1]["reason"], "%.2f" % first.timestamp())
)",
                             QString::fromStdString(config.file().string())});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    char expectedFirst[32];
    std::snprintf(expectedFirst, sizeof expectedFirst, "%.2f", start + 1.25);
    EXPECT_EQ(python.readAllStandardOutput().trimmed().toStdString(),
              std::string("20 ['at', 'mac', 'reason'] Studio Mac stopped answering · Pontreve 20 ") + expectedFirst);
}

TEST_F(Viewer, ClientServiceDropLogsArePerNameAndADamagedOneStartsAfresh) {
    const auto service = make();
    service->logDrop("Studio", "a");
    service->logDrop("Den", "b");
    service->logDrop("Studio", "c");
    EXPECT_EQ(service->loadDrops("Studio").size(), 2u);
    EXPECT_EQ(service->loadDrops("Den").size(), 1u);
    EXPECT_TRUE(service->loadDrops("Attic").empty());

    const auto at = fakes.clock.referenceNow();
    struct Row {
        const char* stored;
        std::size_t readable;
    };
    const Row rows[] = {
        {R"([{"at":1.5,"mac":"Den","reason":"r","extra":true}])", 1},  // an extra key is ignored
        {R"([{"at":1.5,"mac":"Den","reason":"r"},{"at":2,"mac":"Den"}])", 0},  // one without a reason spoils all
        {R"([{"at":"yesterday","mac":"Den","reason":"r"}])", 0},
        {R"({"at":1.5,"mac":"Den","reason":"r"})", 0},
        {"not json", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        fakes.defaults->set("drops.Den", kelderin::asBytes(row.stored));
        EXPECT_EQ(service->loadDrops("Den").size(), row.readable);
        service->logDrop("Den", "next");
        const auto after = service->loadDrops("Den");
        ASSERT_EQ(after.size(), row.readable + 1);
        EXPECT_EQ(after.back(), (ClientService::Drop{kelderin::Date{at}, "Den", "next"}));
    }
    // A text under the key is not data: an empty log too.
    fakes.defaults->set("drops.Den", "[]");
    EXPECT_TRUE(service->loadDrops("Den").empty());
}

TEST_F(Viewer, ClientServiceRemovesARecordThatCannotBeEncoded) {
    const auto service = make();
    service->logDrop("Studio", "a");
    service->saveLastSession({kelderin::Date{100}, 3, "Pontreve"}, "Studio");
    EXPECT_EQ(kelderin::Json::decode<ClientService::LastSession>(
                  kelderin::toString(*fakes.defaults->data("lastSession.Studio"))),
              (ClientService::LastSession{kelderin::Date{100}, 3, "Pontreve"}));

    // A clock gone to NaN makes a date JSON cannot hold.
    fakes.clock.setNow(std::nan(""));
    service->logDrop("Studio", "b");
    EXPECT_FALSE(fakes.defaults->contains("drops.Studio"));
    EXPECT_EQ(service->dropsChanged(), 2);
    service->saveLastSession({kelderin::Date{std::nan("")}, 0, ""}, "Studio");
    EXPECT_FALSE(fakes.defaults->contains("lastSession.Studio"));
}

TEST(ClientServiceRecords, SessionMinutesDropTheFraction) {
    using dunmere::DropLog::minutesBetween;
    EXPECT_EQ(minutesBetween(kelderin::Date{1000}, kelderin::Date{1059}), 0);
    EXPECT_EQ(minutesBetween(kelderin::Date{1000}, kelderin::Date{1061}), 1);
    EXPECT_EQ(minutesBetween(kelderin::Date{1000}, kelderin::Date{1000 + 3600 * 5 + 59}), 300);
    EXPECT_EQ(minutesBetween(kelderin::Date{1000}, kelderin::Date{std::nan("")}), 0);
}

TEST(ClientServiceRecords, DropsAndFoundMacsCompareAndHashByAllTheirFields) {
    using Drop = ClientService::Drop;
    using FoundMac = ClientService::FoundMac;
    const Drop drop{kelderin::Date{10.5}, "Studio", "gone"};
    std::unordered_set<Drop> drops{drop, drop, Drop{kelderin::Date{10.5}, "Studio", "other"},
                                   Drop{kelderin::Date{11}, "Studio", "gone"},
                                   Drop{kelderin::Date{10.5}, "Den", "gone"}};
    EXPECT_EQ(drops.size(), 4u);

    const FoundMac mac{"Studio", dunmere::viewer::ServiceEndpoint{"Studio", "_farlink._tcp", "local.", 2}};
    const FoundMac elsewhere{"Studio", dunmere::viewer::ServiceEndpoint{"Studio", "_farlink._tcp", "local.", 3}};
    EXPECT_NE(mac, elsewhere);
    EXPECT_EQ(mac.id(), elsewhere.id());
    std::unordered_set<FoundMac> macs{mac, mac, elsewhere};
    EXPECT_EQ(macs.size(), 2u);
}

namespace {

// A signed-in link between the service's connection and a host that records what it receives, both on the
// fake environment's manual queue.
struct LinkedMac {
    explicit LinkedMac(FakeClientEnvironment& fakes) : queue(fakes.queue) {
        auto [hostLink, clientLink] = kelderin::MemoryLink::pair();
        const kelderin::PeerConnection::Environment environment{fakes.queue, fakes.queue, &fakes.clock};
        host = kelderin::PeerConnection::create(hostLink, kelderin::Handshake::Role::host, testsupport::newIdentity(),
                                                kelderin::PeerConnection::Open{}, environment);
        client = kelderin::PeerConnection::create(clientLink, kelderin::Handshake::Role::client,
                                                  testsupport::newIdentity(), kelderin::PeerConnection::Open{},
                                                  environment);
        received.attach(*host);
        host->start();
        client->start();
        queue->runPending();
    }
    ~LinkedMac() {
        testsupport::ConnectionRecord::detach(*host);
        queue->runPending();
    }
    bool receivedBye(const std::string& reason) const {
        return std::any_of(received.messages.begin(), received.messages.end(), [&](const auto& message) {
            return message == kelderin::RemoteMessage(kelderin::RemoteMessage::Bye{reason});
        });
    }

    std::shared_ptr<kelderin::ManualQueue> queue;
    std::shared_ptr<kelderin::PeerConnection> host;
    std::shared_ptr<kelderin::PeerConnection> client;
    testsupport::ConnectionRecord received;
};

}  // namespace

TEST_F(Viewer, ClientServiceSoundSwitchTellsTheMacWheneverThereIsAConnection) {
    const auto service = make();
    service->setSoundOn(true);  // on: playback is left alone
    EXPECT_EQ(fakes.soundOutput->stops, 0);
    service->setSoundOn(false);  // no connection: the setting and the local playback only
    EXPECT_EQ(fakes.defaults->boolValue("soundOn"), false);
    EXPECT_EQ(fakes.soundOutput->stops, 1);

    LinkedMac mac(fakes);
    ASSERT_EQ(mac.received.last(), kelderin::ConnectionState::connected);
    service->peer = mac.client;  // connected, not signed in, not streaming
    service->setSoundOn(false);
    service->setSoundOn(true);
    fakes.queue->runPending();
    using Entry = std::pair<kelderin::Channel, kelderin::Bytes>;
    EXPECT_EQ(mac.received.channels, (std::vector<Entry>{{kelderin::Channel::audio, {3, 0}},
                                                         {kelderin::Channel::audio, {3, 1}}}));
    EXPECT_EQ(fakes.defaults->boolValue("soundOn"), true);
    EXPECT_EQ(fakes.soundOutput->stops, 2);
}

TEST_F(Viewer, ClientServiceForgetEndsTheSessionOnlyForTheCurrentMac) {
    const kelderin::TrustedDevice studio(kelderin::Bytes(65, 4), "Studio", kelderin::Date{1000});
    const kelderin::TrustedDevice den(kelderin::Bytes(65, 5), "Den", kelderin::Date{1000});
    {
        const auto env = fakes.environment();
        kelderin::TrustStore store(env.keyStore("paired-macs"), env.keyStore("paired-macs-unreadable"));
        store.add(studio);
        store.add(den);
    }
    struct Row {
        const char* what;
        std::optional<std::string> macID;
        std::optional<std::string> connectedMac;
        bool current;
    };
    const Row rows[] = {
        {"by id", studio.id(), std::nullopt, true},
        {"another id wins over the name", den.id(), "Studio", false},
        {"by name with a suffix", std::nullopt, "Studio (remote)", true},
        {"name elsewhere in the text", std::nullopt, "My Studio", false},
        {"not connected", std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LinkedMac mac(fakes);
        const auto service = make();
        service->loadIdentity();
        service->peer = mac.client;
        service->macID = row.macID;
        service->connectedMac = row.connectedMac;
        service->streaming = true;
        service->streamSize = kelderin::Size{1920, 1080};
        service->planSteps = {kelderin::ConnectPlan::Step{kelderin::RouteKind::relay, std::nullopt}};
        service->reconnecting = true;

        service->forget(studio);
        fakes.queue->runPending();
        ASSERT_EQ(service->paired().size(), 1u);
        EXPECT_EQ(service->paired()[0].name(), "Den");
        EXPECT_EQ(service->userEnded, row.current);
        EXPECT_EQ(service->streaming(), !row.current);
        EXPECT_EQ(service->streamSize().has_value(), !row.current);
        EXPECT_EQ(service->planSteps.empty(), row.current);
        EXPECT_EQ(service->reconnecting(), !row.current);
        EXPECT_EQ(service->redialToken, row.current ? 1 : 0);
        EXPECT_EQ(mac.receivedBye("Mac removed on iPhone"), row.current);
        EXPECT_EQ(fakes.soundOutput->stops, row.current ? 1 : 0);
        EXPECT_EQ(mac.received.last(), row.current ? kelderin::ConnectionState::disconnected
                                                   : kelderin::ConnectionState::connected);

        // Put Studio back for the next row.
        service->trust().add(studio);
    }
}

TEST_F(Viewer, ClientServiceForgetKeepsTheListWhenTheKeyringRefusesTheSave) {
    const kelderin::TrustedDevice studio(kelderin::Bytes(65, 4), "Studio", kelderin::Date{1000});
    {
        const auto env = fakes.environment();
        kelderin::TrustStore(env.keyStore("paired-macs"), env.keyStore("paired-macs-unreadable")).add(studio);
    }
    const auto service = make();
    service->loadIdentity();
    fakes.failingAccounts.insert("paired-macs");
    service->forget(studio);
    ASSERT_EQ(service->paired().size(), 1u);
    EXPECT_EQ(service->paired()[0].name(), "Studio");
}

TEST_F(Viewer, ClientServiceSetterKeepsADamagedSettingsFileAside) {
    std::filesystem::create_directories(config.file().parent_path());
    const std::string damaged = R"({"soundOn": false, "directInAuto": tr)";
    ASSERT_TRUE(kelderin::SmallFile::writeAtomically(config.file(), kelderin::asBytes(damaged),
                                                     kelderin::SmallFile::Flush::no));
    fakes.defaults = std::make_shared<FileDefaults>();
    const auto service = make();
    EXPECT_TRUE(service->soundOn());  // unreadable: every fallback
    service->setSmoothMotion(false);
    auto aside = config.file();
    aside += ".unreadable";
    EXPECT_EQ(kelderin::SmallFile::read(aside, 1 << 20), damaged);
    EXPECT_EQ(Value::parse(settingsFile()), Value::parse(R"({"smoothMotion":false})"));
}

TEST_F(Viewer, ClientServiceAgentAsksReachTheirOwnMacAndLeaveWithTheirNotices) {
    LinkedMac macA(fakes);
    LinkedMac macB(fakes);
    const auto serviceA = make();
    const auto serviceB = make();
    serviceA->peer = macA.client;
    serviceB->peer = macB.client;

    serviceA->receiveAgentAsk({"7", "Run tests?", "npm test"});
    serviceA->receiveAgentAsk({"7", "Run tests?", "npm test"});  // the same id: no second notice
    serviceA->receiveAgentAsk({"8", "Push?", "git push"});
    serviceB->receiveAgentAsk({"7", "Deploy?", "make deploy"});  // B signed in last and reuses A's id
    ASSERT_EQ(fakes.asks->questions.size(), 3u);
    EXPECT_EQ(serviceA->agentAsks(),
              (std::vector<ClientService::AgentAsk>{{"8", "Push?", "git push"}, {"7", "Run tests?", "npm test"}}));

    fakes.asks->press(0, true);  // A's first question
    fakes.queue->runPending();
    const kelderin::RemoteMessage allowed(kelderin::RemoteMessage::AlertReply{"7", true});
    EXPECT_EQ(std::count(macA.received.messages.begin(), macA.received.messages.end(), allowed), 1);
    EXPECT_EQ(std::count(macB.received.messages.begin(), macB.received.messages.end(), allowed), 0);
    EXPECT_EQ(serviceA->agentAsks(), (std::vector<ClientService::AgentAsk>{{"8", "Push?", "git push"}}));
    EXPECT_EQ(serviceB->agentAsks().size(), 1u);  // B's own question 7 stays open, and so does its notice
    ASSERT_EQ(fakes.asks->questions.size(), 2u);
    EXPECT_EQ(fakes.asks->questions[1].owner, serviceB.get());

    // Without a connection the answer sends nothing but still takes the question and its notice away.
    serviceA->peer = nullptr;
    serviceA->answerAgentAsk("8", false);
    EXPECT_TRUE(serviceA->agentAsks().empty());
    EXPECT_EQ(fakes.asks->questions.size(), 1u);

    // A window that is gone answers nothing.
    fakes.asks->questions[0].owner = nullptr;
    fakes.asks->press(0, true);
    fakes.queue->runPending();
    EXPECT_EQ(std::count(macB.received.messages.begin(), macB.received.messages.end(), allowed), 0);
}

namespace {

// A service signed in to a recording Mac, with the application group in the scratch folder.
struct SharingViewer : Viewer {
    SharingViewer() {
        fakes.groupContainer = std::filesystem::path(scratch.path().toStdString()) / "group";
        std::filesystem::create_directories(*fakes.groupContainer / "Outbox");
    }
    platform::FileDefaults group() const { return platform::FileDefaults("defaults", *fakes.groupContainer); }
    void leave(std::vector<Value> items) { group().set("outbox", std::move(items)); }
};

}  // namespace

TEST_F(SharingViewer, ClientServiceDeliversTheSharedOutboxASecondAfterSignIn) {
    const kelderin::TrustedDevice studio(kelderin::Bytes(65, 4), "Studio", kelderin::Date{1000});
    {
        const auto env = fakes.environment();
        kelderin::TrustStore(env.keyStore("paired-macs"), env.keyStore("paired-macs-unreadable")).add(studio);
    }
    std::ofstream(*fakes.groupContainer / "Outbox" / "notes 1.txt") << "hello";
    leave({Value{{"url", "https://example.org/a?b=1"}, {"text", "not this"}}, Value{{"text", "hi"}},
           Value{{"other", "x"}}, Value{{"file", "notes 1.txt"}}});

    LinkedMac mac(fakes);
    auto service = make();
    service->loadIdentity();
    service->peer = mac.client;
    service->shareAtSignIn();
    EXPECT_EQ(group().stringArray("macs"), (std::vector<std::string>{"Studio"}));
    fakes.queue->advance(1);
    EXPECT_TRUE(group().contains("outbox"));  // not signed in when the second is up: the outbox waits

    service->authorized = true;
    service->shareAtSignIn();
    fakes.queue->advance(0.9);
    EXPECT_TRUE(group().contains("outbox"));
    fakes.queue->advance(0.1);
    EXPECT_FALSE(group().contains("outbox"));
    ASSERT_GE(mac.received.messages.size(), 2u);
    const std::vector<kelderin::RemoteMessage> sent{mac.received.messages.end() - 2, mac.received.messages.end()};
    EXPECT_EQ(sent, (std::vector<kelderin::RemoteMessage>{{kelderin::RemoteMessage::OpenURL{"https://example.org/a?b=1"}},
                                                         {kelderin::RemoteMessage::Clipboard{"hi"}}}));
    // Offered through the file desk: the desk makes the offer on a thread of its own, then shows its row. Its
    // "preparing" may already be over by now, the sooner the busier the machine.
    EXPECT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        const auto& rows = service->files().transfers();
        return !rows.empty() && rows.front().name == "notes 1.txt";
    })) << "the shared file was never offered";
    EXPECT_EQ(service->clipboardNotice(), "Sent what you shared to the Mac");

    // A service that is gone by the time its second is up drains nothing.
    leave({Value{{"text", "later"}}});
    service->shareAtSignIn();
    service.reset();
    fakes.queue->advance(1);
    EXPECT_TRUE(group().contains("outbox"));
}

TEST(ClientServiceClipboardCut, KeepsTheLongestStartThatFitsOneMessage) {
    struct Row {
        const char* what;
        std::string text;
        std::size_t characters;  // of the cut
    };
    std::string escaped;
    for (int i = 0; i < 50'000; ++i) escaped += '\x01';  // six bytes each once JSON-escaped
    std::string wide;
    for (int i = 0; i < 20'000; ++i) wide += "\xe6\xbc\xa2";  // three bytes each
    const Row rows[] = {
        {"short", "hello", 5},
        {"50,000 plain characters", std::string(50'000, 'a'), 48'000},
        {"control characters", escaped, 0},
        {"CJK", wide, 0},
        {"empty", "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto cut = ClientService::clipboardCut(row.text);
        EXPECT_TRUE(row.text.starts_with(cut));
        if (row.characters > 0) {
            EXPECT_EQ(kelderin::Unicode::characterCount(cut), row.characters);
        }
        if (!row.text.empty()) {
            EXPECT_TRUE(kelderin::ClipboardSync::shouldSend(cut, std::nullopt));
        }
        // Nothing longer by one character would still go.
        if (cut.size() < row.text.size() && kelderin::Unicode::characterCount(cut) < 48'000) {
            EXPECT_FALSE(kelderin::ClipboardSync::shouldSend(
                kelderin::Unicode::prefixCharacters(row.text, kelderin::Unicode::characterCount(cut) + 1),
                std::nullopt));
        }
    }
}

namespace {

using E = kelderin::InputEvent;

// The input events among what the Mac received, in order.
std::vector<E> inputsAt(const LinkedMac& mac) {
    std::vector<E> inputs;
    for (const auto& message : mac.received.messages) {
        if (const auto* input = std::get_if<kelderin::RemoteMessage::Input>(&message.value)) inputs.push_back(input->event);
    }
    return inputs;
}

}  // namespace

TEST_F(Viewer, ClientServiceSendsInputOnlySignedInValidAndWithAStreamWhereItActsOnThePicture) {
    const auto service = make();
    LinkedMac mac(fakes);
    service->peer = mac.client;
    const E click = E::Click{0.5, 0.5, E::Button::left, 1, 0};
    const E key = E::Key{8, kelderin::Modifiers::command};
    const E moveBy = E::MoveBy{3, 4};
    const E dock = E::ShowDock{};

    service->sendInput(key);  // not signed in
    service->authorized = true;
    service->sendInput(click);  // no stream: dropped
    service->sendInput(dock);   // acts on the picture too
    service->sendInput(key);
    service->sendInput(moveBy);
    service->streaming = true;
    service->sendInput(click);  // the size is not known yet
    service->streamSize = kelderin::Size{1920, 1080};
    service->sendInput(click);
    service->sendInput(dock);
    service->sendInput(E::Click{1.5, 0.5, E::Button::left, 1, 0});  // outside the screen
    service->sendInput(E::Key{8, kelderin::Modifiers(16)});          // a modifier bit nobody names
    fakes.queue->runPending();
    EXPECT_EQ(inputsAt(mac), (std::vector<E>{key, moveBy, click, dock}));
}

TEST_F(Viewer, ClientServicePressesAndKeysClearTheFieldEchoButDeleteAloneAndTextDoNot) {
    const auto service = make();
    service->authorized = true;
    service->streaming = true;
    service->streamSize = kelderin::Size{1920, 1080};
    // No connection: the echo is cleared all the same.
    const struct {
        E event;
        bool clears;
    } cases[] = {
        {E::Click{0.5, 0.5, E::Button::left, 1, 0}, true},
        {E::Drag{E::Phase::down, 0.5, 0.5, 1}, true},
        {E::PressHere{E::Button::right, 1}, true},
        {E::SelectDrag{E::Phase::move, 0.1, 0.1}, true},
        {E::Key{51, kelderin::Modifiers::shift}, true},
        {E::Key{0, {}}, true},
        {E::Key{51, {}}, false},
        {E::Text{"a"}, false},
        {E::Hover{0.5, 0.5}, false},
        {E::Scroll{0.5, 0.5, 0, 10}, false},
        {E::Click{-0.1, 0.5, E::Button::left, 1, 0}, false},  // invalid: dropped before anything
    };
    for (const auto& c : cases) {
        service->typedLine = "draft";
        service->fieldNote = "note";
        service->sendInput(c.event);
        EXPECT_EQ(service->typedLine().empty(), c.clears) << c.event.caseName();
        EXPECT_EQ(service->fieldNote().empty(), c.clears) << c.event.caseName();
    }
    service->typedLine = "";
    service->fieldNote = "";
    int changes = 0;
    QObject::connect(service.get(), &ClientService::changed, [&] { ++changes; });
    service->sendInput(E::Click{0.5, 0.5, E::Button::left, 1, 0});
    EXPECT_EQ(changes, 0) << "an echo that is already empty is not assigned again";
}

TEST_F(Viewer, ClientServiceSendsTheClipboardTextBeforeAnImageAndNamesEveryRefusal) {
    const auto service = make();
    service->sendClipboard();  // not signed in, no connection
    EXPECT_EQ(service->clipboardNotice(), std::nullopt);
    LinkedMac mac(fakes);
    service->peer = mac.client;
    service->authorized = true;

    const std::string text = "hello";
    fakes.pasteboard->copy({{"text/plain", kelderin::Bytes(text.begin(), text.end())}, {"image/png", {1, 2, 3}}});
    service->sendClipboard();
    fakes.queue->runPending();
    ASSERT_FALSE(mac.received.messages.empty());
    EXPECT_EQ(mac.received.messages.back(), kelderin::RemoteMessage(kelderin::RemoteMessage::Clipboard{text}));
    EXPECT_EQ(service->clipboardNotice(), "Sent to Mac clipboard");
    EXPECT_EQ(service->lastClipboard, text);

    const struct {
        std::map<std::string, kelderin::Bytes> contents;
        const char* notice;
    } refusals[] = {
        {{}, "Nothing copied on this iPhone"},
        {{{"text/plain", {}}}, "Too large to send (max 48 KB of text)"},
        {{{"text/plain", kelderin::Bytes(48'001, 'a')}}, "Too large to send (max 48 KB of text)"},
        {{{"image/png", kelderin::Bytes(ClientService::maxClipboardImageBytes + 1, 0)}}, "Image too large (20 MB max)"},
    };
    const std::size_t sent = mac.received.messages.size();
    for (const auto& refusal : refusals) {
        fakes.pasteboard->copy(refusal.contents);
        service->sendClipboard();
        EXPECT_EQ(service->clipboardNotice(), refusal.notice);
    }
    fakes.queue->runPending();
    EXPECT_EQ(mac.received.messages.size(), sent);
}

TEST_F(Viewer, ClientServiceSendsAClipboardImageFromAPrivateFileThatGoesWithItsTransfer) {
    const auto service = make();
    LinkedMac mac(fakes);
    service->peer = mac.client;
    service->authorized = true;
    fakes.pasteboard->copy({{"image/png", kelderin::Bytes(ClientService::maxClipboardImageBytes, 7)}});
    service->sendClipboard();
    EXPECT_EQ(service->clipboardNotice(), "Sending image to Mac clipboard");

    const auto folder = fakes.folder / "scratch";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("ostrel-clipboard-"));
    EXPECT_EQ(std::filesystem::file_size(files[0]), ClientService::maxClipboardImageBytes);
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, perms::owner_all);
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & perms::all, perms::owner_read | perms::owner_write);

    // The desk is not attached: the transfer waits, keeping its file; cancelling it deletes the file.
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return !service->files().transfers().empty();
    }));
    EXPECT_TRUE(std::filesystem::exists(files[0]));
    service->files().cancel(service->files().transfers().front().id);
    EXPECT_FALSE(std::filesystem::exists(files[0]));
}

TEST_F(Viewer, ClientServiceRemembersTheChosenDisplayPerMacAndLeavesTheCurrentOneAlone) {
    const auto service = make();
    LinkedMac mac(fakes);
    service->peer = mac.client;
    service->authorized = true;
    EXPECT_EQ(service->rememberedDisplay(), std::nullopt);

    service->renderer().layer.show(QImage(2, 2, QImage::Format_ARGB32));
    service->selectDisplay(7);  // no Mac id yet: the shared key
    EXPECT_EQ(fakes.defaults->integer("display-?"), 7);
    EXPECT_EQ(service->rememberedDisplay(), 7u);
    EXPECT_EQ(service->currentDisplayID(), 7u);
    EXPECT_FALSE(service->renderer().layer.hasImage()) << "the old display's picture goes";

    service->renderer().layer.show(QImage(2, 2, QImage::Format_ARGB32));
    service->selectDisplay(7);
    EXPECT_TRUE(service->renderer().layer.hasImage()) << "the current display keeps its picture";

    service->macID = std::string("MAC-1");
    EXPECT_EQ(service->rememberedDisplay(), std::nullopt);
    service->selectDisplay(4'000'000'000u);
    EXPECT_EQ(service->rememberedDisplay(), 4'000'000'000u);
    fakes.queue->runPending();
    std::vector<kelderin::RemoteMessage> selections;
    for (const auto& message : mac.received.messages) {
        if (std::holds_alternative<kelderin::RemoteMessage::SelectDisplay>(message.value)) selections.push_back(message);
    }
    EXPECT_EQ(selections, (std::vector<kelderin::RemoteMessage>{kelderin::RemoteMessage::SelectDisplay{7},
                                                               kelderin::RemoteMessage::SelectDisplay{4'000'000'000u}}));
}
