#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/routes/Relay.h"
#include "Kelderin/security/Stealth.h"
#include "support/ScriptedMac.h"
#include "ViewerTestSupport.h"
#include "support/TestVideo.h"
#include "support/Wait.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <fstream>

using dunmere::ClientService;
using dunmere::FakeClientEnvironment;
using kelderin::ByteLinkState;
using kelderin::ConnectionState;
using kelderin::LinkProblem;
using kelderin::RemoteMessage;
using kelderin::MemoryLink;
using testsupport::found;
using testsupport::RefusedLink;
using testsupport::ScriptedMac;
namespace viewer = dunmere::viewer;

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A viewer with its own identity, everything on the fake environment's manual queue, and a scripted Mac
// "Studio" that it paired with.
struct Dialing : ::testing::Test {
    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    std::unique_ptr<ClientService> service;

    void make() {
        service = std::make_unique<ClientService>(fakes.environment());
        service->loadIdentity();
        pair(studio);
        service->startBrowsing();
    }
    void pair(const ScriptedMac& mac) { testsupport::pairWith(*service, mac); }
    kelderin::TrustedDevice paired(const std::string& name) const { return testsupport::pairedMac(*service, name); }
    void run() { fakes.queue->runPending(); }
    // Every dial goes to the Mac over the local network.
    void answerEveryDial() {
        fakes.linkFor = [this](const viewer::Endpoint&) { return studio.answer(); };
    }
    // Studio in sight on the local network, and the viewer signed in to it there.
    void signInOverWiFi() {
        make();
        fakes.browser->show({found("Studio")});
        answerEveryDial();
        service->connect(paired("Studio"), ClientService::Route::automatic, false);
        run();
    }
    std::vector<std::string> routeLogSent() {
        std::vector<std::string> lines;
        for (const auto& message : studio.last().record.messages)
            if (const auto* line = std::get_if<RemoteMessage::RouteLog>(&message.value)) lines.push_back(line->line);
        return lines;
    }
};

}  // namespace

TEST(ClientDialingTexts, ParseHostPortReadsTheStoredAddresses) {
    struct Row {
        const char* text;
        std::optional<viewer::HostPort> parsed;
        const char* label;
    };
    const Row rows[] = {
        {"[fe80::1]:8443", viewer::HostPort{"fe80::1", 8443}, "Direct IPv6"},
        {"  [2001:db8::5]:22 ", viewer::HostPort{"2001:db8::5", 22}, "Direct IPv6"},
        {"fe80::1:22", viewer::HostPort{"fe80::1", 22}, "Direct IPv6"},
        {" 203.0.113.9:4242\t", viewer::HostPort{"203.0.113.9", 4242}, "IPv4"},
        {"home.duckdns.org:4242", viewer::HostPort{"home.duckdns.org", 4242}, "DuckDNS (IPv4)"},
        {"home.DuckDNS.org:4242", viewer::HostPort{"home.DuckDNS.org", 4242}, "IPv4 (home.DuckDNS.org)"},
        {"mac.example.net :65535", viewer::HostPort{"mac.example.net", 65535}, "IPv4 (mac.example.net)"},
        {"[fe80::1]", std::nullopt, ""},
        {"[fe80::1]x:22", std::nullopt, ""},
        {"[not-ipv6]:22", std::nullopt, ""},
        {"[fe80::1:22", std::nullopt, ""},
        {"mac.example.net:", std::nullopt, ""},
        {":22", std::nullopt, ""},
        {"  :22", std::nullopt, ""},
        {"mac:65536", std::nullopt, ""},
        {"mac:-1", std::nullopt, ""},
        {"mac:2x", std::nullopt, ""},
        {"mac", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = ClientService::parseHostPort(row.text);
        EXPECT_EQ(parsed, row.parsed);
        if (parsed) {
            EXPECT_EQ(ClientService::endpointLabel(*parsed), row.label);
        }
    }
    EXPECT_EQ(ClientService::endpointLabel(found("Studio")), "Local Wi-Fi");
    EXPECT_EQ(ClientService::endpointLabel(viewer::WebSocketURL{"wss://relay.example.net/v1/r/phone"}), "Pontreve");
}

TEST_F(Dialing, WithoutARelaySetUpTheRelayRouteDialsNothingAndSaysSo) {
    make();
    answerEveryDial();
    ASSERT_FALSE(service->relaySetUp());
    const LinkProblem noRelay{LinkProblem::Kind::noAddress,
                              "Pontreve isn't set up on this computer: no relay address is configured."};
    // Chosen, and the only route of Automatic while the Mac is away.
    for (const ClientService::Route route : {ClientService::Route::relay, ClientService::Route::automatic}) {
        service->connect(paired("Studio"), route, false);
        run();
        EXPECT_EQ(service->problem(), noRelay) << std::string(route.title());
        EXPECT_TRUE(fakes.dialled.empty());
        EXPECT_EQ(service->recentSteps().back(), noRelay.text);
    }

    // Signed in over Wi-Fi, a switch to the relay only says so.
    fakes.browser->show({found("Studio")});
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    ASSERT_TRUE(service->authorized());
    service->connect(paired("Studio"), ClientService::Route::relay, false);
    EXPECT_EQ(service->routeNote(), noRelay.text);
    EXPECT_FALSE(service->candidate);
    EXPECT_EQ(fakes.dialled.size(), 1u);
    service->disconnectTapped();
    run();
}

TEST_F(Dialing, WiFiFailsAndTheRelayCarriesTheSignIn) {
    fakes.defaults->set(ClientService::relayBaseURLKey, "ws://127.0.0.1:9");
    make();
    fakes.browser->report(platform::ServiceBrowser::State::Kind::ready);
    fakes.browser->show({found("Studio")});
    fakes.linkFor = [this](const viewer::Endpoint& endpoint) -> std::shared_ptr<kelderin::ByteLink> {
        if (std::holds_alternative<viewer::ServiceEndpoint>(endpoint)) return std::make_shared<RefusedLink>();
        return studio.answer(studio.stealth());
    };

    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();

    ASSERT_EQ(fakes.dialled.size(), 2u);
    EXPECT_EQ(fakes.dialled[0], viewer::Endpoint(found("Studio")));
    const auto room = kelderin::Relay::roomID(studio.linkKey);
    const auto relay = kelderin::Relay::url("ws://127.0.0.1:9", room, kelderin::Relay::Role::phone);
    EXPECT_EQ(fakes.dialled[1], viewer::Endpoint(viewer::WebSocketURL{*relay}));
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectedMac(), "Studio");
    EXPECT_EQ(service->connectionRoute(), "Pontreve");
    EXPECT_EQ(service->routeFailures(), std::vector<std::string>{"Local Wi-Fi"});
    EXPECT_FALSE(service->problem().has_value());
    EXPECT_EQ(service->recentSteps(), (std::vector<std::string>{"Trying Wi-Fi to Studio (iPhone on Wi-Fi)", "Wi-Fi failed",
                                                                "Trying Pontreve to Studio (iPhone on Wi-Fi)",
                                                                "Signed in over Pontreve"}));
    EXPECT_EQ(fakes.defaults->string("lastMac"), "Studio");
    EXPECT_EQ(fakes.defaults->boolValue("autoConnect"), true);

    // The steps waited for the sign-in and reached the Mac then, each with its time of day.
    const auto lines = routeLogSent();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].ends_with(" Connecting to Studio over Automatic…")) << lines[0];
    EXPECT_TRUE(lines[4].ends_with(" Signed in over Pontreve")) << lines[4];
    EXPECT_TRUE(service->routeLogQueue.empty());
    EXPECT_TRUE(studio.received(RemoteMessage{RemoteMessage::HealthRequest{true}}));
    EXPECT_TRUE(service->files().isAttached());

    // Signed in, every step goes out at once, cut to 300 characters.
    service->logStep(std::string(400, 'x'));
    run();
    ASSERT_EQ(routeLogSent().size(), 6u);
    EXPECT_EQ(kelderin::Unicode::characterCount(routeLogSent().back()), 300u);
}

TEST_F(Dialing, TheRouteLogKeepsFortyLinesAndFourStepsUntilSignIn) {
    make();
    for (int i = 1; i <= 41; ++i) service->logStep("step " + std::to_string(i));
    ASSERT_EQ(service->routeLogQueue.size(), 40u);
    EXPECT_TRUE(service->routeLogQueue.front().ends_with(" step 2"));
    EXPECT_EQ(service->recentSteps(), (std::vector<std::string>{"step 38", "step 39", "step 40", "step 41"}));
}

TEST_F(Dialing, ARelayRefusalIsNamedInTheFailureStep) {
    // A relay that refuses the room with its "Mac offline" close code, on real sockets.
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    QWebSocketServer relay("refusing relay", QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&relay, &QWebSocketServer::newConnection, &relay, [&] {
        while (auto* socket = relay.nextPendingConnection()) {
            sockets.emplace_back(socket);
            socket->close(QWebSocketProtocol::CloseCode(4004), "mac offline");
        }
    });
    fakes.defaults->set(ClientService::relayBaseURLKey, "ws://127.0.0.1:" + std::to_string(relay.serverPort()));
    auto environment = fakes.environment();
    environment.peerEnvironment = {};  // the connection's own queue and the Qt main thread
    environment.makeLink = [](const viewer::Endpoint& endpoint) -> std::shared_ptr<kelderin::ByteLink> {
        return kelderin::WebSocketByteLink::create(QUrl(QString::fromStdString(std::get<viewer::WebSocketURL>(endpoint).url)));
    };
    service = std::make_unique<ClientService>(environment);
    service->loadIdentity();
    pair(studio);

    service->connect(paired("Studio"), ClientService::Route::relay, false);
    ASSERT_TRUE(testsupport::waitFor([&] { return service->problem().has_value(); }));
    EXPECT_TRUE(contains(service->recentSteps(), "Pontreve failed: Pontreve says the Mac isn't waiting (Mac offline)"));
    EXPECT_EQ(service->problem()->kind, LinkProblem::Kind::unreachable);
    EXPECT_EQ(service->problem()->text, "Couldn't reach Studio (tried Pontreve). Check Ostrel Host is open on it.");
    EXPECT_FALSE(service->peer);
}

TEST_F(Dialing, ALostSessionIsRedialedEightTimesWithGrowingDelaysThenGivenUp) {
    make();
    fakes.browser->show({found("Studio")});
    std::shared_ptr<MemoryLink> signedIn;
    int dials = 0;
    fakes.linkFor = [&](const viewer::Endpoint&) -> std::shared_ptr<kelderin::ByteLink> {
        ++dials;
        if (dials == 1) return signedIn = studio.answer();
        return std::make_shared<RefusedLink>();
    };
    service->connect(paired("Studio"), ClientService::Route::wifi, true);
    run();
    ASSERT_TRUE(service->authorized());
    service->streaming = true;

    signedIn->end(std::nullopt);  // the link drops without a word from the Mac
    run();
    EXPECT_FALSE(service->authorized());
    EXPECT_TRUE(service->reconnecting());
    EXPECT_TRUE(service->resumeStreamOnReconnect);
    const auto drops = service->loadDrops("Studio");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].reason, "Link closed · Local Wi-Fi");

    const double delays[] = {0.5, 1.5, 3.0, 4.5, 6.0, 6.0, 6.0, 6.0};
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(service->reconnectAttempts(), n);
        EXPECT_EQ(service->recentSteps().back(), "Redial " + std::to_string(n) + " of 8 to Studio");
        const int before = dials;
        fakes.queue->advance(delays[n - 1] - 0.01);
        EXPECT_EQ(dials, before);
        fakes.queue->advance(0.01);
        EXPECT_EQ(dials, before + 1);  // always the automatic list: Wi-Fi, then a relay with no address
    }
    EXPECT_FALSE(service->reconnecting());
    EXPECT_EQ(service->problem(), (LinkProblem{LinkProblem::Kind::lost,
                                               "Lost connection to Studio. Tried Wi-Fi and Pontreve 8 times."}));
    fakes.queue->advance(60);
    EXPECT_EQ(dials, 9);
}

TEST_F(Dialing, ARedialAfterTheUserEndedOrWhileConnectedDoesNothing) {
    make();
    fakes.browser->show({found("Studio")});
    answerEveryDial();

    // Disconnect pressed during the wait: the timer finds a new token.
    service->reconnecting = true;
    service->scheduleRedial("Studio");
    service->stopTrying();
    fakes.queue->advance(1);
    EXPECT_TRUE(fakes.dialled.empty());

    // A timer that fires while a connection exists.
    service->scheduleRedial("Studio");
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    ASSERT_EQ(fakes.dialled.size(), 1u);
    fakes.queue->advance(1);
    EXPECT_EQ(fakes.dialled.size(), 1u);

    // After a deliberate end the redials are not used up into "Lost connection".
    service->userEnded = true;
    service->reconnectAttempts = 8;
    service->scheduleRedial("Studio");
    EXPECT_FALSE(service->problem().has_value());
}

TEST_F(Dialing, TheMacsByeEndsTheSessionWithoutARedial) {
    signInOverWiFi();
    ASSERT_TRUE(service->authorized());

    studio.last().connection->close("host stopped");
    run();
    EXPECT_FALSE(service->authorized());
    EXPECT_FALSE(service->peer);
    EXPECT_FALSE(service->reconnecting());
    EXPECT_EQ(service->reconnectAttempts(), 0);
    EXPECT_EQ(service->problem(),
              (LinkProblem{LinkProblem::Kind::macEnded, "Mac ended the session (host stopped)."}));
    ASSERT_EQ(service->loadDrops("Studio").size(), 1u);
    EXPECT_EQ(service->loadDrops("Studio")[0].reason, "Mac ended the session (host stopped) · Local Wi-Fi");
    EXPECT_TRUE(fakes.defaults->contains(dunmere::DropLog::lastSessionKey("Studio")));
    fakes.queue->advance(10);
    EXPECT_EQ(fakes.dialled.size(), 1u);
}

TEST_F(Dialing, TheMacsAlertsAndOpenQuestionsKeepTheNewestFifty) {
    signInOverWiFi();
    ASSERT_TRUE(service->authorized());
    for (int i = 0; i <= 50; ++i) {
        const auto n = std::to_string(i);
        studio.send({RemoteMessage::Alert{"agent", "done", "title " + n, "body " + n}});
        studio.send({RemoteMessage::AgentAsk{n, "ask " + n, "command " + n}});
    }
    run();

    const auto& alerts = service->alerts();
    ASSERT_EQ(alerts.size(), 50u);
    EXPECT_EQ(alerts.front().title, "title 50");
    EXPECT_EQ(alerts.back().title, "title 1");
    EXPECT_EQ(alerts.front().source, "agent");
    EXPECT_NE(alerts.front().id, alerts.back().id);
    ASSERT_EQ(fakes.asks->notices.size(), 51u);  // every alert is shown, the dropped one too
    EXPECT_EQ(fakes.asks->notices.back().title, "title 50");
    EXPECT_EQ(fakes.asks->notices.back().body, "body 50");

    ASSERT_EQ(service->agentAsks().size(), 50u);
    EXPECT_EQ(service->agentAsks().front().id, "50");
    EXPECT_EQ(service->agentAsks().back().id, "1");
    // The oldest question leaves with its notice, so no button can answer a question the window forgot.
    EXPECT_EQ(fakes.asks->withdrawn, std::vector<std::string>{"0"});
    EXPECT_EQ(fakes.asks->questions.size(), 50u);
}

TEST_F(Dialing, AnotherProtocolVersionStopsTryingWithItsProblem) {
    make();
    fakes.browser->show({found("Studio")});
    std::shared_ptr<MemoryLink> link;
    fakes.linkFor = [&](const viewer::Endpoint&) {
        link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        return link;
    };
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    kelderin::Handshake mac(kelderin::Handshake::Role::host, studio.identity);
    auto hello = mac.makeHello();
    hello.version = 3;
    link->inject(kelderin::Framing::encode(hello.encoded()));
    run();

    EXPECT_EQ(service->state(), ConnectionState::failed);
    EXPECT_EQ(service->problem()->kind, LinkProblem::Kind::versionMismatch);
    EXPECT_EQ(service->problem()->text, "Studio runs a different Ostrel version. Update Ostrel Host on the Mac and this "
                                        "app, then connect again.");
    EXPECT_EQ(service->recentSteps().back(), "Version differs from the Mac");
    EXPECT_FALSE(service->planMac.has_value());
    EXPECT_EQ(fakes.dialled.size(), 1u);  // the relay step is not tried
}

TEST_F(Dialing, AKeyThatIsNotThePlannedMacsIsRefused) {
    make();
    ScriptedMac den("Den", {fakes.queue, fakes.queue, &fakes.clock});
    pair(den);
    ScriptedMac stranger("Stranger", {fakes.queue, fakes.queue, &fakes.clock});
    struct Row {
        const char* what;
        ScriptedMac* answering;
        const char* dialled;
        const char* problem;
    };
    const Row rows[] = {
        {"an unpaired Mac under an unpaired name", &stranger, "Stranger", "Stranger isn't paired. Tap Scan pairing code."},
        {"an unpaired key under a paired name", &stranger, "Studio",
         "Studio's identity has changed. Swipe left on it under Paired Macs to delete it, then pair again."},
        {"another paired Mac under the dialled name", &den, "Studio",
         "Studio's identity has changed. Swipe left on it under Paired Macs to delete it, then pair again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        service->problem = std::nullopt;
        fakes.browser->show({found(row.dialled)});
        fakes.linkFor = [&](const viewer::Endpoint&) { return row.answering->answer(); };
        if (std::string(row.dialled) == "Studio") {
            service->connect(paired("Studio"), ClientService::Route::wifi, false);
        } else {
            service->planMac = std::nullopt;
            service->dialStep({row.dialled, found(row.dialled)}, kelderin::PeerConnection::Open{}, false, std::nullopt);
        }
        run();
        EXPECT_FALSE(service->authorized());
        EXPECT_FALSE(service->connectedMac().has_value());
        ASSERT_TRUE(service->problem().has_value());
        EXPECT_EQ(service->problem()->kind, LinkProblem::Kind::unknownMac);
        EXPECT_EQ(service->problem()->text, row.problem);
        EXPECT_TRUE(row.answering->received(RemoteMessage{RemoteMessage::Bye{"unknown Mac"}}));
        EXPECT_FALSE(service->peer);
        EXPECT_FALSE(service->reconnecting());
        const auto dials = fakes.dialled.size();
        fakes.queue->advance(60);
        EXPECT_EQ(fakes.dialled.size(), dials);  // no redial
    }
}

TEST_F(Dialing, AReportOfAReplacedConnectionChangesNothing) {
    make();
    fakes.browser->show({found("Studio")});
    std::vector<std::shared_ptr<MemoryLink>> links;
    fakes.linkFor = [&](const viewer::Endpoint&) {
        links.push_back(std::make_shared<MemoryLink>());
        return links.back();
    };
    service->dialStep({"Studio", found("Studio")}, kelderin::PeerConnection::Open{}, false, std::nullopt);
    run();
    auto first = service->peer;
    service->peer = nullptr;  // replaced, as a hand-over does
    answerEveryDial();
    service->connect(paired("Studio"), ClientService::Route::wifi, false);
    run();
    ASSERT_TRUE(service->authorized());

    links[0]->report(ByteLinkState::failed);
    run();
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->state(), ConnectionState::connected);
    EXPECT_TRUE(service->routeFailures().empty());
}

TEST_F(Dialing, ConnectingToASecondMacWhileOneIsConnectedOnlyNotes) {
    signInOverWiFi();
    ScriptedMac den("Den", {fakes.queue, fakes.queue, &fakes.clock});
    pair(den);
    service->connect(paired("Den"), ClientService::Route::automatic, true);
    run();
    EXPECT_EQ(service->routeNote(), "Studio is using this connection · disconnect it to connect Den");
    EXPECT_EQ(fakes.dialled.size(), 1u);
    EXPECT_FALSE(service->openScreenWhenReady);
    EXPECT_EQ(fakes.defaults->string("lastMac"), "Studio");
}

TEST_F(Dialing, BlockedPlansAndMissingTargetsNeverDial) {
    make();
    answerEveryDial();
    kelderin::TrustedDevice old(kelderin::Bytes(65, 7), "Old", kelderin::Date{1000});  // paired before remote access
    service->trust().add(old);
    service->paired = service->trust().devices();
    struct Row {
        const char* mac;
        ClientService::Route route;
        LinkProblem problem;
    };
    const Row rows[] = {
        {"Studio", ClientService::Route::wifi, {LinkProblem::Kind::notOnWiFi, "Studio isn't on this Wi-Fi."}},
        {"Old", ClientService::Route::relay,
         {LinkProblem::Kind::needsRepair, "Old was paired before remote access. Pair it again to use Pontreve."}},
        {"Studio", ClientService::Route::ipv4,
         {LinkProblem::Kind::noAddress, "No direct address for Studio yet. Connect once at home first."}},
        // A plan of one relay step with no relay set up: the missing relay is named, nothing tried.
        {"Studio", ClientService::Route::automatic,
         {LinkProblem::Kind::noAddress, "Pontreve isn't set up on this computer: no relay address is configured."}},
    };
    for (const auto& row : rows) {
        service->connect(paired(row.mac), row.route, false);
        run();
        EXPECT_EQ(service->problem(), row.problem);
    }
    EXPECT_TRUE(fakes.dialled.empty());
}

TEST_F(Dialing, WithoutAnIdentityConnectOnlyRemembersTheMac) {
    fakes.failingAccounts.insert("device-identity-v2");
    make();
    fakes.browser->show({found("Studio")});
    answerEveryDial();
    service->connect(paired("Studio"), ClientService::Route::automatic, true);
    run();
    EXPECT_EQ(service->routeNote(), "Connecting to Studio over Automatic…");
    EXPECT_EQ(service->assignedMac(), "Studio");
    EXPECT_EQ(fakes.defaults->string("lastMac"), "Studio");
    EXPECT_TRUE(fakes.dialled.empty());
}

TEST_F(Dialing, BrowseResultsAreTheMacsInSightSortedByName) {
    make();
    EXPECT_EQ(fakes.browser->type, "_farlink._tcp");
    EXPECT_EQ(service->state(), ConnectionState::discovering);
    fakes.browser->report(platform::ServiceBrowser::State::Kind::ready);
    EXPECT_TRUE(service->browsing());
    service->hidden.insert("Hidden");  // a new browse forgets it
    service->startBrowsing();
    service->hidden.insert("Hidden");
    fakes.browser->show({found("Studio", 2), found("Hidden"), found("Den"), found("Studio")});
    std::vector<std::string> names;
    for (const auto& mac : service->macs()) names.push_back(mac.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Den", "Studio", "Studio"}));
    EXPECT_TRUE(service->isInSight(paired("Studio")));
    fakes.browser->show({found("Den")});
    EXPECT_FALSE(service->isInSight(paired("Studio")));

    fakes.browser->report(platform::ServiceBrowser::State::Kind::failed, "Daemon not running");
    EXPECT_FALSE(service->browsing());
    EXPECT_EQ(service->problem(), (LinkProblem{LinkProblem::Kind::localNetwork,
                                               "Can't search the network (Daemon not running). Check Settings → "
                                               "Privacy & Security → Local Network."}));
}

namespace {

// Two Macs on the local network: an impostor under the name of the Mac that showed the link, and the real one
// under another name. Each dial reaches the Mac whose name it resolves.
struct Pairing : Dialing {
    ScriptedMac impostor{"Test Mac", {fakes.queue, fakes.queue, &fakes.clock}};
    ScriptedMac real{"Test Mac", {fakes.queue, fakes.queue, &fakes.clock}};
    kelderin::PairingInvite invite = real.makeInvite(kelderin::Date::now(fakes.clock));

    void SetUp() override {
        service = std::make_unique<ClientService>(fakes.environment());
        service->loadIdentity();
        service->startBrowsing();
        impostor.authorizeOnConnect = false;
        fakes.linkFor = [this](const viewer::Endpoint& endpoint) {
            const auto& name = std::get<viewer::ServiceEndpoint>(endpoint).name;
            return name == "Test Mac" ? impostor.answer() : real.answer();
        };
    }
    std::vector<std::string> dialledNames() const {
        std::vector<std::string> names;
        for (const auto& endpoint : fakes.dialled) names.push_back(std::get<viewer::ServiceEndpoint>(endpoint).name);
        return names;
    }
};

}  // namespace

TEST_F(Pairing, TheMacThatMadeTheLinkIsFoundByItsKeyAndPairs) {
    fakes.browser->show({found("Other"), found(" test MAC"), found("Test Mac")});
    service->pair(invite.url());
    run();

    // The exact name first: its key is not the link's, so it is closed and the next one tried.
    EXPECT_EQ(dialledNames(), (std::vector<std::string>{"Test Mac", " test MAC"}));
    ASSERT_EQ(impostor.sessions.size(), 1u);
    EXPECT_TRUE(impostor.received(RemoteMessage{RemoteMessage::Bye{"fingerprint mismatch"}}));
    ASSERT_EQ(real.sessions.size(), 1u);
    const auto& hash = real.last().connection->transcriptHash();
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(service->verificationCode(), std::nullopt);  // cleared by the accepted answer
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectedMac(), " test MAC");
    EXPECT_FALSE(service->invite.has_value());
    EXPECT_FALSE(service->pairingWith().has_value());
    ASSERT_EQ(service->paired().size(), 1u);
    const auto& stored = service->paired()[0];
    EXPECT_EQ(stored.publicKey(), real.identity.publicKey());
    EXPECT_EQ(stored.name(), " test MAC");
    EXPECT_EQ(stored.linkKey, kelderin::Stealth::linkKey(*hash));
    bool requested = false;
    for (const auto& message : real.last().record.messages)
        if (const auto* request = std::get_if<RemoteMessage::PairRequest>(&message.value)) {
            requested = true;
            EXPECT_EQ(request->deviceName, "Test Laptop");
        }
    EXPECT_TRUE(requested);
}

TEST_F(Pairing, TheCodeShownIsTheMacsWhileItDecides) {
    real.answerPairing = false;
    fakes.browser->show({found("Other")});
    service->pair(invite.url());
    run();
    ASSERT_EQ(real.sessions.size(), 1u);
    EXPECT_EQ(service->verificationCode(), kelderin::Pairing::verificationCode(*real.last().connection->transcriptHash()));
    EXPECT_EQ(service->pairingWith(), "Test Mac");

    real.send({RemoteMessage::PairResult{false, "declined on the Mac"}});
    run();
    EXPECT_EQ(service->problem(), (LinkProblem{LinkProblem::Kind::pairing, "Pairing failed: declined on the Mac."}));
    EXPECT_FALSE(service->verificationCode().has_value());
    EXPECT_TRUE(service->paired().empty());
}

TEST_F(Pairing, NoMacLeftThatMatchesStopsThePairing) {
    fakes.browser->show({found("Test Mac")});
    service->pair(invite.url());
    run();
    EXPECT_EQ(service->problem(), (LinkProblem{LinkProblem::Kind::pairing,
                                               "No Mac on this Wi-Fi matches the pairing code. Not pairing."}));
    EXPECT_FALSE(service->invite.has_value());
    fakes.browser->show({found("Test Mac"), found("Later")});
    run();
    EXPECT_EQ(dialledNames(), std::vector<std::string>{"Test Mac"});
}

TEST_F(Pairing, LinksThatAreNoneOrExpiredDialNothing) {
    fakes.browser->show({found("Other")});
    std::string shouted = invite.url();
    shouted.replace(0, 7, "FARLINK");  // a URL parser would lower-case it; the link reader does not
    const std::pair<std::string, LinkProblem> rows[] = {
        {"hello", {LinkProblem::Kind::pairing, "That isn't a Ostrel pairing code."}},
        {shouted, {LinkProblem::Kind::pairing, "That isn't a Ostrel pairing code."}},
    };
    for (const auto& [link, problem] : rows) {
        service->pair(link);
        EXPECT_EQ(service->problem(), problem) << link;
    }
    fakes.clock.advance(kelderin::PairingInvite::lifetime);
    service->pair(invite.url());
    EXPECT_EQ(service->problem(), (LinkProblem{LinkProblem::Kind::pairing,
                                               "That pairing code has expired. Show a new one on the Mac."}));
    run();
    EXPECT_TRUE(fakes.dialled.empty());
}

TEST_F(Pairing, WithNoMacInSightItBrowsesAgainFiveTimes) {
    service->pair(invite.url());
    std::vector<int> browses;
    int made = fakes.browsersMade;
    for (int second = 1; second <= 30; ++second) {
        fakes.queue->advance(1);
        if (fakes.browsersMade != made) browses.push_back(second);
        made = fakes.browsersMade;
    }
    EXPECT_EQ(browses, (std::vector<int>{4, 8, 12, 16, 20}));

    // A new link ends the old chain; a Mac that shows up is dialled at the next look.
    service->pair(invite.url());
    fakes.queue->advance(2);
    const auto other = real.makeInvite(kelderin::Date::now(fakes.clock));
    service->pair(other.url());
    fakes.queue->advance(2.5);  // the first link's retry: not this invite's
    EXPECT_EQ(fakes.browsersMade, made);
    fakes.queue->advance(2);
    EXPECT_EQ(fakes.browsersMade, made + 1);
    fakes.browser->show({found("Other")});
    run();
    EXPECT_EQ(dialledNames(), std::vector<std::string>{"Other"});
}

TEST_F(Pairing, ALinkPastedWhileSignedInEndsThatSessionFirst) {
    make();
    fakes.browser->show({found("Studio"), found("Other")});
    fakes.linkFor = [this](const viewer::Endpoint& endpoint) {
        return std::get<viewer::ServiceEndpoint>(endpoint).name == "Studio" ? studio.answer() : real.answer();
    };
    service->connect(paired("Studio"), ClientService::Route::wifi, false);
    run();
    ASSERT_TRUE(service->authorized());

    service->pair(invite.url());
    run();
    EXPECT_TRUE(studio.received(RemoteMessage{RemoteMessage::Bye{"pairing with another Mac"}}));
    EXPECT_EQ(service->connectedMac(), "Other");
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->paired().size(), 2u);
    EXPECT_FALSE(service->reconnecting());
}

TEST_F(Pairing, CancellingClosesTheUnfinishedPairingDial) {
    real.answerPairing = false;
    fakes.browser->show({found("Other")});
    service->pair(invite.url());
    run();
    ASSERT_TRUE(service->verificationCode().has_value());
    service->cancelPairing();
    run();
    EXPECT_TRUE(real.received(RemoteMessage{RemoteMessage::Bye{"pairing cancelled on iPhone"}}));
    EXPECT_FALSE(service->invite.has_value());
    EXPECT_FALSE(service->verificationCode().has_value());
    EXPECT_FALSE(service->peer);
}

namespace {

// Signed in to Studio over the local network.
struct Incoming : Dialing {
    void SetUp() override {
        signInOverWiFi();
        ASSERT_TRUE(service->authorized());
    }
    void deliver(RemoteMessage message) {
        studio.send(std::move(message));
        run();
    }
};

}  // namespace

TEST_F(Incoming, EachMessageOfTheMacSetsWhatTheWindowShows) {
    using M = RemoteMessage;
    deliver(M::StreamStarted{2560, 1440});
    EXPECT_EQ(service->streamSize(), (kelderin::Size{2560, 1440}));
    deliver(M::StreamError{"Screen recording is off"});
    EXPECT_EQ(service->streamError(), "Screen recording is off");
    deliver(M::ClickLanded{10.5, 20});
    deliver(M::ClickLanded{10.5, 20});
    EXPECT_EQ(service->landed(), (kelderin::Point{10.5, 20}));
    EXPECT_EQ(service->landedToken(), 2);
    deliver(M::OpenKeyboard{});
    EXPECT_EQ(service->openKeyboardToken(), 1);
    deliver(M::FieldText{std::nullopt, "Password field"});
    EXPECT_EQ(service->typedLine(), "");
    EXPECT_EQ(service->fieldNote(), "Password field");
    deliver(M::SelectingText{true});
    EXPECT_TRUE(service->selectingText());
    deliver(M::PressedNamed{""});
    EXPECT_EQ(service->clipboardNotice(), "Nothing with that name on the Mac");
    deliver(M::PressedNamed{"Save"});
    EXPECT_EQ(service->clipboardNotice(), "Pressed Save");
    service->searchingMac = true;
    deliver(M::FoundFiles{{}});
    EXPECT_FALSE(service->searchingMac());
    deliver(M::Menu{"Finder", {}});
    EXPECT_EQ(service->menuApp(), "Finder");
    fakes.clock.advance(5);
    deliver(M::Preview{{1, 2, 3}});
    EXPECT_EQ(service->preview(), (kelderin::Bytes{1, 2, 3}));
    EXPECT_EQ(service->previewAt(), kelderin::Date::now(fakes.clock));
    deliver(M::Recap{{"Opened Mail"}});
    EXPECT_EQ(service->recap(), std::vector<std::string>{"Opened Mail"});
    deliver(M::PointerEdge{kelderin::ScreenEdge::right, 0.5});
    EXPECT_EQ(service->pushedEdge(), kelderin::ScreenEdge::right);
    EXPECT_EQ(service->pushedEdgeToken(), 1);
    deliver(M::Curtain{true});
    EXPECT_TRUE(service->curtainOn());
    deliver(M::Controls{{"Play"}});
    EXPECT_EQ(service->macControls(), std::vector<std::string>{"Play"});
    deliver(M::Ping{77});
    EXPECT_TRUE(studio.received(M{M::Pong{77}}));

    // The pointer: an equal report notifies nobody.
    deliver(M::PointerAt{1, 2, 3, 4});
    EXPECT_EQ(service->macPointer(), (viewer::MacPointer{1, 2, 3, 4}));
    QSignalSpy changes(service.get(), &ClientService::changed);
    deliver(M::PointerAt{1, 2, 3, 4});
    EXPECT_EQ(changes.count(), 0);
    deliver(M::PointerAt{1, 2, 3, 5});
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(Incoming, TheMacsAddressesAndWakeFactsAreKeptWithItsEntry) {
    using M = RemoteMessage;
    struct Row {
        const char* what;
        M message;
        std::optional<std::string> remoteAddress;
        std::optional<std::string> remoteIPv6;
    };
    const Row rows[] = {
        {"host and port", M::RemoteAccess{" mac.duckdns.org", 4242, "[2001:db8::1]:4242"}, "mac.duckdns.org:4242",
         "[2001:db8::1]:4242"},
        {"no host: the stored host with the new port", M::RemoteAccess{std::nullopt, 5000, std::nullopt},
         "mac.duckdns.org:5000", std::nullopt},
        {"an empty host keeps the address", M::RemoteAccess{"", 6000, "[2001:db8::2]:6000"}, "mac.duckdns.org:5000",
         "[2001:db8::2]:6000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        deliver(row.message);
        EXPECT_EQ(paired("Studio").remoteAddress, row.remoteAddress);
        EXPECT_EQ(paired("Studio").remoteIPv6, row.remoteIPv6);
    }

    deliver(M::WakeInfo{"not a MAC", "192.168.1.5", "192.168.1.255"});
    EXPECT_FALSE(paired("Studio").wakeHardware.has_value());
    deliver(M::WakeInfo{"a4:83:e7:12:34:56", "192.168.1.5", "192.168.1.255"});
    EXPECT_EQ(paired("Studio").wakeHardware, "a4:83:e7:12:34:56");
    EXPECT_EQ(paired("Studio").wakeIP, "192.168.1.5");
    EXPECT_EQ(paired("Studio").wakeBroadcast, "192.168.1.255");
}

TEST_F(Incoming, AnAcceptedPairingNobodyAskedForStoresNothing) {
    using M = RemoteMessage;
    deliver(M::RemoteAccess{"mac.duckdns.org", 4242, std::nullopt});
    const auto before = paired("Studio");
    ASSERT_EQ(before.remoteAddress, "mac.duckdns.org:4242");

    deliver(M::PairResult{true, "paired"});
    EXPECT_EQ(service->paired().size(), 1u);
    EXPECT_EQ(paired("Studio").linkKey, before.linkKey);
    EXPECT_EQ(paired("Studio").remoteAddress, before.remoteAddress);
    EXPECT_FALSE(service->problem().has_value());
    EXPECT_TRUE(service->authorized());
}

TEST_F(Incoming, AMessageOfAReplacedConnectionChangesNothing) {
    using M = RemoteMessage;
    auto& old = studio.last();
    service->peer = nullptr;  // replaced, as a hand-over does
    service->authorized = false;
    answerEveryDial();
    service->connect(paired("Studio"), ClientService::Route::wifi, false);
    run();
    ASSERT_TRUE(service->authorized());

    old.connection->send({M::StreamError{"old"}});
    old.connection->send({M::Bye{"old"}});
    run();
    EXPECT_FALSE(service->streamError().has_value());
    EXPECT_FALSE(service->macSaidBye);
    EXPECT_FALSE(service->problem().has_value());
}

TEST_F(Incoming, TheDisplayListPicksTheMainDisplayAndAsksForTheOneLastChosen) {
    using M = RemoteMessage;
    const kelderin::DisplayInfo left{5, "Left", 1920, 1080, false}, main{7, "Built-in", 1512, 982, true},
        right{9, "Right", 2560, 1440, false};
    deliver(M::Displays{{}});
    EXPECT_FALSE(service->currentDisplayID().has_value());
    deliver(M::Displays{{left, main}});
    EXPECT_EQ(service->currentDisplayID(), 7u);
    EXPECT_FALSE(studio.received(M{M::SelectDisplay{7}}));

    // A present choice is kept even when the list no longer holds it.
    deliver(M::Displays{{left}});
    EXPECT_EQ(service->currentDisplayID(), 7u);
    EXPECT_EQ(service->displays(), std::vector<kelderin::DisplayInfo>{left});

    // The display chosen last time is asked for once it is in the list.
    service->selectDisplay(9);
    service->currentDisplayID = 5;
    deliver(M::Displays{{left, main}});
    EXPECT_EQ(service->currentDisplayID(), 5u);
    deliver(M::Displays{{left, main, right}});
    EXPECT_EQ(service->currentDisplayID(), 9u);
    run();
    const auto& messages = studio.last().record.messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), M{M::SelectDisplay{9}}), 2);
}

TEST_F(Incoming, TheMacsClipboardUpTo48000BytesGoesOnThisComputersClipboard) {
    using M = RemoteMessage;
    const std::string fits = std::string(47'998, 'a') + "é";  // 48,000 bytes
    deliver(M::Clipboard{fits});
    EXPECT_EQ(fakes.pasteboard->text(), fits);
    EXPECT_EQ(service->lastClipboard, fits);
    EXPECT_EQ(service->lastFromMac(), fits);
    EXPECT_EQ(service->clipboardNotice(), "Copied on Mac");

    service->clipboardNotice = std::nullopt;
    deliver(M::Clipboard{fits + "b"});
    EXPECT_EQ(fakes.pasteboard->text(), fits);
    EXPECT_FALSE(service->clipboardNotice().has_value());
}

TEST_F(Incoming, HealthKeepsFiveMinutesOfSamplesAndTheOwnerNameOnce) {
    using M = RemoteMessage;
    kelderin::MacHealth reading(0.25, 0.5, "nominal", 80, false, 100, 3, {}, "Ada", 400.0);
    deliver(M::Health{reading});
    ASSERT_EQ(service->healthHistory().size(), 1u);
    EXPECT_DOUBLE_EQ(*service->healthHistory()[0].disk, 0.75);
    EXPECT_EQ(service->healthHistory()[0].cpu, 0.25);
    EXPECT_EQ(service->health(), reading);
    EXPECT_EQ(fakes.defaults->string("ownerName"), "Ada");

    fakes.clock.advance(300);
    kelderin::MacHealth later(0.5, 0.5, "nominal", 80, false, 500, 3, {}, "Someone Else", 400.0);
    deliver(M::Health{later});
    EXPECT_EQ(service->healthHistory().size(), 2u);  // 300 s old: still in the window
    EXPECT_DOUBLE_EQ(*service->healthHistory()[1].disk, 0.0);  // more free than total: clamped
    EXPECT_EQ(fakes.defaults->string("ownerName"), "Ada");

    fakes.clock.advance(1);
    kelderin::MacHealth noDisk(0.5, 0.5, "nominal", 80, false, 500, 3, {});
    deliver(M::Health{noDisk});
    ASSERT_EQ(service->healthHistory().size(), 2u);
    EXPECT_FALSE(service->healthHistory()[1].disk.has_value());

    // A flood within the window keeps the newest readings, in their order.
    const std::size_t flood = ClientService::maxHealthSamples + 50;
    for (std::size_t n = 0; n < flood; ++n)
        deliver(M::Health{kelderin::MacHealth(double(n) / flood, 0.5, "nominal", 80, false, 500, 3, {})});
    ASSERT_EQ(service->healthHistory().size(), ClientService::maxHealthSamples);
    EXPECT_DOUBLE_EQ(service->healthHistory().front().cpu, 50.0 / flood);
    EXPECT_DOUBLE_EQ(service->healthHistory().back().cpu, double(flood - 1) / flood);
}

TEST_F(Incoming, SoundPlaysOnlyWhileStreamingWithSoundOnAndTheOtherChannelsGoTheirWays) {
    using kelderin::Channel;
    using Frame = kelderin::MacSound::Frame;
    const auto channel = [&](Channel which, const kelderin::Bytes& data) {
        studio.last().connection->sendChannel(which, data);
        run();
    };
    channel(Channel::audio, Frame::setup({0xAA}).encoded());
    EXPECT_TRUE(fakes.decoded->cookies.empty()) << "not streaming";
    service->streaming = true;
    service->setSoundOn(false);
    channel(Channel::audio, Frame::setup({0xAA}).encoded());
    EXPECT_TRUE(fakes.decoded->cookies.empty()) << "sound off";
    service->setSoundOn(true);
    channel(Channel::audio, {0xFF});  // no frame: dropped
    channel(Channel::audio, Frame::setup({0xAA}).encoded());
    EXPECT_EQ(fakes.decoded->cookies, (std::vector<kelderin::Bytes>{{0xAA}}));

    // The terminal's three notes and its output.
    using T = kelderin::TerminalMessage;
    std::vector<kelderin::Bytes> output;
    service->terminalOutput = [&](const kelderin::Bytes& bytes) { output.push_back(bytes); };
    channel(Channel::terminal, T{T::Data{{'o', 'k'}}}.encode());
    EXPECT_EQ(output, (std::vector<kelderin::Bytes>{{'o', 'k'}}));
    const std::pair<std::int32_t, const char*> notes[] = {
        {-2, "Terminal is off for this iPhone. On your Mac: Ostrel Host › Your iPhones › Access › Terminal."},
        {-1, "The Mac couldn't start a shell."},
        {0, "The shell ended."},
        {1, "The shell ended."},
    };
    for (const auto& [code, text] : notes) {
        channel(Channel::terminal, T{T::Exited{code}}.encode());
        EXPECT_EQ(service->terminalNote(), text) << code;
    }
    service->terminalNote = std::nullopt;
    channel(Channel::terminal, {9, 9});  // undecodable
    channel(Channel::console, {1, 2, 3});
    channel(Channel::viewdrive, {1, 2, 3});
    EXPECT_FALSE(service->terminalNote().has_value());
    EXPECT_TRUE(service->authorized());
}

namespace {

std::vector<RemoteMessage> streamRequests(const std::vector<RemoteMessage>& messages) {
    std::vector<RemoteMessage> found;
    for (const auto& message : messages)
        if (std::holds_alternative<RemoteMessage::StreamPrefs>(message.value) ||
            std::holds_alternative<RemoteMessage::StartStream>(message.value))
            found.push_back(message);
    return found;
}

}  // namespace

TEST_F(Incoming, StartingTheStreamSendsTheSoundWishThePreferencesAndTheStartInThatOrder) {
    using M = RemoteMessage;
    struct Row {
        std::int64_t quality;
        bool smooth;
        M prefs;
    };
    const Row rows[] = {
        {2, true, M{M::StreamPrefs{30, false}}},   // light: 30 and 8-bit whatever smoothness says
        {1, true, M{M::StreamPrefs{60, true}}},
        {1, false, M{M::StreamPrefs{30, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.quality * 10 + row.smooth);
        service->setStreamQuality(row.quality);
        service->setSmoothMotion(row.smooth);
        const auto before = studio.last().record.messages.size();
        service->startStream();
        service->startStream();  // already streaming: nothing again
        run();
        const std::vector<M> sent(studio.last().record.messages.begin() + static_cast<std::ptrdiff_t>(before),
                                  studio.last().record.messages.end());
        // No screen in this test program: the widest picture there is.
        EXPECT_EQ(streamRequests(sent), (std::vector<M>{row.prefs, M{M::StartStream{5120}}}));
        service->stopStreamLocally(false);
    }
    // The sound wish went out on the audio channel before the requests.
    const auto& channels = studio.last().record.channels;
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(channels.back().second, kelderin::MacSound::Frame::want(true).encoded());

    service->authorized = false;
    service->startStream();
    EXPECT_FALSE(service->streaming());
}

TEST_F(Incoming, VideoIsCountedEachSecondAndARefusedFrameAsksForAKeyframeAtMostOnceASecond) {
    using M = RemoteMessage;
    const auto keyframeRequests = [&] {
        const auto& messages = studio.last().record.messages;
        return std::count(messages.begin(), messages.end(), M{M::RequestKeyframe{}});
    };
    const auto video = [&](const kelderin::VideoPacket& packet) {
        studio.last().connection->sendVideo(packet);
        run();
    };
    const auto stream = testsupport::encodeTestStream({.frames = 12, .keyframeInterval = 10});
    ASSERT_TRUE(stream[0].isKeyframe);
    ASSERT_FALSE(stream[1].isKeyframe);

    video(stream[0]);
    EXPECT_FALSE(service->lastKeyframe.has_value()) << "not streaming: neither counted nor shown";
    service->startStream();
    run();

    // The first refused frame asks at once; another 0.5 s later does not; one 1.1 s after the request does.
    video(stream[1]);
    EXPECT_EQ(keyframeRequests(), 1);
    fakes.clock.advance(0.5);
    video(stream[2]);
    EXPECT_EQ(keyframeRequests(), 1);
    fakes.clock.advance(0.6);
    video(stream[3]);
    EXPECT_EQ(keyframeRequests(), 2);
    // A wall clock set back does not hold the next request back.
    fakes.clock.setNow(fakes.clock.now() - 3600);
    fakes.clock.advance(1.1);
    video(stream[4]);
    EXPECT_EQ(keyframeRequests(), 3);
    // The keyframe is shown and kept; what follows it is accepted without any request.
    for (std::size_t i = 0; i < 10; ++i) video(stream[i]);
    EXPECT_EQ(keyframeRequests(), 3);
    ASSERT_TRUE(service->lastKeyframe.has_value());
    EXPECT_EQ(*service->lastKeyframe, stream[0]);

    // A fresh second: 30 packets of 10,000 data bytes.
    fakes.queue->advance(1.0);
    for (int i = 0; i < 30; ++i) {
        kelderin::VideoPacket packet = stream[1];
        packet.data.assign(10'000, 0);
        studio.last().connection->sendVideo(packet);
    }
    run();
    fakes.queue->advance(1.0);
    EXPECT_EQ(service->fps(), 30);
    EXPECT_DOUBLE_EQ(service->megabitsPerSecond(), 2.4);

    // Stopping with the still kept: the last keyframe's picture stays up until the next stream's keyframe.
    service->stopStreamLocally(true);
    EXPECT_TRUE(service->awaitingFirstFrame());
    EXPECT_TRUE(service->heldStill().has_value());
    EXPECT_EQ(service->fps(), 0);
    EXPECT_FALSE(service->lastKeyframe.has_value());
    EXPECT_EQ(service->streamSize(), std::nullopt);  // never announced here
    fakes.queue->advance(2.0);
    EXPECT_EQ(service->fps(), 0) << "no statistics without a stream";
    service->startStream();
    run();
    video(stream[0]);
    EXPECT_FALSE(service->awaitingFirstFrame());
}

TEST_F(Incoming, AStopWithoutAKeyframeKeepsNoStillAndARedialThatEndsIdleClearsTheStill) {
    service->startStream();
    run();
    studio.send(RemoteMessage::StreamStarted{1280, 800});
    run();
    service->stopStreamLocally(true);
    EXPECT_FALSE(service->heldStill().has_value());
    EXPECT_TRUE(service->awaitingFirstFrame());
    EXPECT_TRUE(service->streamSize().has_value());

    // false to false, and true to true, change nothing.
    service->resetStreamIfIdle(false);
    service->reconnecting = true;
    service->resetStreamIfIdle(true);
    EXPECT_TRUE(service->streamSize().has_value());
    service->resumeStreamOnReconnect = true;
    service->reconnecting = false;
    service->resetStreamIfIdle(true);
    EXPECT_TRUE(service->streamSize().has_value()) << "a stream to resume keeps the picture";
    service->resumeStreamOnReconnect = false;
    service->resetStreamIfIdle(true);
    EXPECT_FALSE(service->streamSize().has_value());
    EXPECT_FALSE(service->awaitingFirstFrame());
}

namespace {

namespace fs = std::filesystem;

// Signed in to Studio, whose file desk sends over the session's files channel.
struct ReceivedFiles : Incoming {
    void SetUp() override {
        Incoming::SetUp();
        macDesk = std::make_unique<kelderin::FileDesk>(
            fakes.folder / "Mac", std::nullopt,
            kelderin::FileDeskEnvironment{.mainQueue = fakes.queue, .workQueue = fakes.queue, .clock = &fakes.clock});
        auto connection = studio.last().connection;
        auto record = std::move(connection->onChannel);
        connection->onChannel = [this, record](kelderin::Channel channel, kelderin::Bytes data) {
            if (channel == kelderin::Channel::files) macDesk->handle(data);
            record(channel, std::move(data));
        };
        macDesk->attach([weak = std::weak_ptr(connection)](kelderin::ByteView data) {
            if (const auto live = weak.lock()) live->sendChannel(kelderin::Channel::files, data);
        }, "viewer");
    }
    void TearDown() override { macDesk.reset(); }

    // The Mac sends a file with these contents and the viewer's desk takes it whole.
    void receive(const std::string& name, const kelderin::Bytes& contents) {
        const fs::path file = fakes.folder / "Mac" / name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                     static_cast<std::streamsize>(contents.size()));
        service->clipboardNotice = std::nullopt;
        macDesk->sendFile(file);
        ASSERT_TRUE(testsupport::waitFor([&] {
            run();
            return service->clipboardNotice().has_value();
        }, 10'000));
    }
    fs::path received(const std::string& name) const { return service->files().folder() / name; }

    std::unique_ptr<kelderin::FileDesk> macDesk;
};

kelderin::Bytes pngOf(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return kelderin::Bytes(png.begin(), png.end());
}

}  // namespace

TEST_F(ReceivedFiles, OnlyAClipboardFileThatIsAPictureGoesOnTheClipboardAndIsDeleted) {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    const std::string imageName = "ostrel-clipboard-" + kelderin::UUID::random().text() + ".png";
    receive(imageName, pngOf(image));
    EXPECT_EQ(service->clipboardNotice(), "Image copied on Mac");
    EXPECT_FALSE(fs::exists(received(imageName)));
    const auto onClipboard = fakes.pasteboard->imagePNG();
    ASSERT_TRUE(onClipboard.has_value());
    EXPECT_EQ(QImage::fromData(onClipboard->data(), static_cast<int>(onClipboard->size())).convertToFormat(image.format()),
              image);

    // A file that only carries the name is kept like any other, and the clipboard stays as it was.
    const std::string notAnImage = "ostrel-clipboard-notes.png";
    receive(notAnImage, {'n', 'o', 't', 'e', 's'});
    EXPECT_EQ(service->clipboardNotice(), "Saved " + notAnImage + " from Mac");
    EXPECT_TRUE(fs::exists(received(notAnImage)));
    EXPECT_EQ(fakes.pasteboard->imagePNG(), onClipboard);
}

TEST_F(ReceivedFiles, AFileSavedUnderAnotherNameIsAnnouncedByThatName) {
    std::ofstream(received("report.txt")) << "older";
    receive("report.txt", {'n', 'e', 'w'});
    const std::string notice = service->clipboardNotice().value_or("");
    ASSERT_TRUE(notice.starts_with("Saved ") && notice.ends_with(" from Mac")) << notice;
    const std::string savedName = notice.substr(6, notice.size() - 6 - 9);
    EXPECT_NE(savedName, "report.txt");
    EXPECT_TRUE(fs::exists(received(savedName)));
}

TEST_F(ReceivedFiles, AForwardedFileTravelsAsAPrivateCopyThatGoesWhenItsTransferEnds) {
    FakeClientEnvironment otherFakes{fakes.folder / "other"};
    ClientService other(otherFakes.environment());
    service->forwardFilesTo = &other;
    receive("plan.txt", {'p', 'l', 'a', 'n'});
    EXPECT_EQ(service->clipboardNotice(), "Sending plan.txt to the other Mac");
    EXPECT_TRUE(fs::exists(received("plan.txt")));
    EXPECT_FALSE(service->forwardFilesTo);

    // The copy waits in its own folder under the private outbox, readable by this user alone.
    const fs::path outbox = service->outboxFolder();
    std::vector<fs::path> copies;
    // It is made on a worker thread.
    ASSERT_TRUE(testsupport::waitFor([&] {
        copies.clear();
        std::error_code missing;
        for (const auto& entry : fs::recursive_directory_iterator(outbox, missing))
            if (entry.is_regular_file()) copies.push_back(entry.path());
        return !copies.empty();
    }, 10'000));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename(), "plan.txt");
    EXPECT_EQ(fs::status(outbox).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(copies[0].parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Waiting for the other Mac, it is cancelled: the copy and its folder go. The finished copy is handed over
    // on this window's queue, then sent on the other's.
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        otherFakes.queue->runPending();
        return !other.files().transfers().empty();
    }, 10'000));
    other.files().cancel(other.files().transfers().front().id);
    otherFakes.queue->runPending();
    EXPECT_FALSE(fs::exists(copies[0]));
    EXPECT_FALSE(fs::exists(copies[0].parent_path()));

    // One file per setting: the next one stays here.
    receive("later.txt", {'l'});
    EXPECT_EQ(service->clipboardNotice(), "Saved later.txt from Mac");
}
