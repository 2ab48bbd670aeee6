#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Kelderin/link/MemoryLink.h"
#include "Kelderin/routes/Relay.h"
#include "support/DescriptorServer.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedMac.h"
#include "support/Wait.h"
#include "ViewerTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using dunmere::ClientService;
using dunmere::FakeClientEnvironment;
using kelderin::MemoryLink;
using kelderin::RemoteMessage;
using testsupport::found;
using testsupport::RefusedLink;
using testsupport::ScriptedMac;
namespace viewer = dunmere::viewer;

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool got(ScriptedMac::Session& session, const RemoteMessage& message) {
    const auto& messages = session.record.messages;
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

int pingsIn(const ScriptedMac::Session& session) {
    return static_cast<int>(std::count_if(session.record.messages.begin(), session.record.messages.end(),
                                          [](const RemoteMessage& m) { return std::holds_alternative<RemoteMessage::Ping>(m.value); }));
}

int byes(const ScriptedMac::Session& session) {
    return static_cast<int>(std::count_if(session.record.messages.begin(), session.record.messages.end(),
                                          [](const RemoteMessage& m) { return std::holds_alternative<RemoteMessage::Bye>(m.value); }));
}

// A viewer paired with the scripted Mac "Studio", reachable over the relay (its stealth knock) and, once the
// browser shows it, over the local network, where `wifiAnswer` answers (nobody: the dial hangs).
struct Switching : ::testing::Test {
    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    ScriptedMac* wifiAnswer = &studio;
    std::shared_ptr<MemoryLink> relayLink;
    std::unique_ptr<ClientService> service;
    std::string relayBase = "ws://127.0.0.1:9";

    void make() {
        studio.answerPings = true;
        fakes.defaults->set(ClientService::relayBaseURLKey, relayBase);
        service = std::make_unique<ClientService>(fakes.environment());
        service->loadIdentity();
        pair(studio);
        service->startBrowsing();
        fakes.browser->report(platform::ServiceBrowser::State::Kind::ready);
        fakes.linkFor = [this](const viewer::Endpoint& endpoint) -> std::shared_ptr<kelderin::ByteLink> {
            if (!std::holds_alternative<viewer::ServiceEndpoint>(endpoint)) return relayLink = studio.answer(studio.stealth());
            if (wifiAnswer) return wifiAnswer->answer();
            return std::make_shared<MemoryLink>();  // ready, and nobody on the other end
        };
    }
    void pair(const ScriptedMac& mac) { testsupport::pairWith(*service, mac); }
    kelderin::TrustedDevice paired(const std::string& name) const { return testsupport::pairedMac(*service, name); }
    void run() { fakes.queue->runPending(); }
    // Signed in over the relay, with the Mac in sight on a Wi-Fi that does not answer yet: a switch is under way.
    void switchingToSilentWiFi() {
        wifiAnswer = nullptr;
        make();
        signInOverRelay();
        fakes.browser->show({found("Studio")});
        run();
        ASSERT_EQ(service->switchingTo(), "Local Wi-Fi");
    }
    void signInOverRelay() {
        service->connect(paired("Studio"), ClientService::Route::automatic, false);
        run();
        ASSERT_TRUE(service->authorized());
        ASSERT_EQ(service->connectionRoute(), "Pontreve");
    }
    void signInOverWiFi() {
        fakes.browser->show({found("Studio")});
        service->connect(paired("Studio"), ClientService::Route::automatic, false);
        run();
        ASSERT_TRUE(service->authorized());
        ASSERT_EQ(service->connectionRoute(), "Local Wi-Fi");
    }
    // Every route log line the Mac got, over all its connections.
    std::vector<std::string> routeLog() {
        std::vector<std::string> lines;
        for (const auto& session : studio.sessions)
            for (const auto& message : session->record.messages)
                if (const auto* line = std::get_if<RemoteMessage::RouteLog>(&message.value))
                    lines.push_back(line->line.substr(line->line.find(' ') + 1));  // without the time of day
        return lines;
    }
    // The local service under Studio's name is Loft, paired too or a stranger: its sign-in takes nothing over.
    void refusedCandidate(bool pairedToo) {
        ScriptedMac loft{"Loft", {fakes.queue, fakes.queue, &fakes.clock}};
        wifiAnswer = &loft;
        make();
        if (pairedToo) pair(loft);
        signInOverRelay();
        const auto liveMac = service->macID();

        fakes.browser->show({found("Studio")});
        run();

        ASSERT_EQ(loft.sessions.size(), 1u);
        EXPECT_TRUE(got(loft.last(), {RemoteMessage::Bye{"unknown Mac"}}));
        EXPECT_EQ(service->routeNote(), "Couldn't switch: Studio didn't answer on Wi-Fi · still on Pontreve");
        EXPECT_TRUE(service->authorized());
        EXPECT_EQ(service->connectionRoute(), "Pontreve");
        EXPECT_EQ(service->macID(), liveMac);
        EXPECT_FALSE(service->candidate);
        EXPECT_TRUE(service->loadDrops("Studio").empty());
        service.reset();
    }
    // The Mac answers every ping of its last connection that it has not answered yet.
    void answerPings(std::size_t& answered) {
        const auto& messages = studio.last().record.messages;
        for (; answered < messages.size(); ++answered)
            if (const auto* ping = std::get_if<RemoteMessage::Ping>(&messages[answered].value))
                studio.send({RemoteMessage::Pong{ping->nonce}});
        run();
    }
};

}  // namespace

TEST_F(Switching, TheMacInSightTakesTheSessionOntoWiFiWithoutADrop) {
    make();
    signInOverRelay();
    service->streaming = true;  // as the stream sets it

    fakes.browser->show({found("Studio")});
    run();

    ASSERT_EQ(studio.sessions.size(), 2u);
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectedMac(), "Studio");
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
    EXPECT_EQ(service->routeNote(), "Now on Wi-Fi");
    EXPECT_FALSE(service->candidate);
    EXPECT_FALSE(service->switchingTo().has_value());
    // The picture stays up while the stream resumes on the new connection.
    EXPECT_TRUE(service->streaming());
    EXPECT_TRUE(service->awaitingFirstFrame());
    EXPECT_FALSE(service->resumeStreamOnReconnect);
    EXPECT_TRUE(got(*studio.sessions[1], {RemoteMessage::StartStream{ClientService::mainScreenPixelWidth()}}));
    EXPECT_TRUE(got(*studio.sessions[0], {RemoteMessage::Bye{"moved to Local Wi-Fi"}}));
    EXPECT_TRUE(got(*studio.sessions[1], {RemoteMessage::HealthRequest{true}}));
    EXPECT_EQ(pingsIn(*studio.sessions[1]), 1);
    const auto log = routeLog();
    for (const char* line : {"Wi-Fi and Mac in sight: moving to Wi-Fi", "Switching to Wi-Fi…",
                             "Switch: trying Wi-Fi beside Pontreve", "Now on Wi-Fi", "Signed in over Wi-Fi"})
        EXPECT_TRUE(contains(log, line)) << line;

    // The old connection's end is no drop, no session end and no redial.
    fakes.queue->advance(2);
    EXPECT_TRUE(service->authorized());
    EXPECT_TRUE(service->loadDrops("Studio").empty());
    EXPECT_FALSE(service->reconnecting());
    EXPECT_EQ(fakes.dialled.size(), 2u);
    EXPECT_EQ(pingsIn(*studio.sessions[1]), 2);
}

TEST_F(Switching, ACandidateWithAnotherPairedMacsKeyIsRefused) { refusedCandidate(true); }

TEST_F(Switching, ACandidateWithAStrangersKeyIsRefused) { refusedCandidate(false); }

TEST_F(Switching, TheLiveSessionLostWhileTheCandidateDialsRedialsWhenTheCandidateFails) {
    ASSERT_NO_FATAL_FAILURE(switchingToSilentWiFi());

    relayLink->end(std::nullopt);  // the relay drops without a word from the Mac
    run();
    EXPECT_FALSE(service->authorized());
    EXPECT_TRUE(service->reconnecting());
    EXPECT_EQ(service->reconnectAttempts(), 0);
    EXPECT_EQ(service->switchingTo(), "Local Wi-Fi");
    ASSERT_EQ(service->loadDrops("Studio").size(), 1u);
    const auto dialsBefore = fakes.dialled.size();

    fakes.queue->advance(ClientService::candidateDeadline);
    EXPECT_FALSE(service->candidate);
    EXPECT_EQ(service->reconnectAttempts(), 1);
    EXPECT_EQ(service->recentSteps().back(), "Redial 1 of 8 to Studio");
    fakes.queue->advance(0.5);
    EXPECT_EQ(fakes.dialled.size(), dialsBefore + 1);
}

TEST_F(Switching, TheMacEndingTheLiveSessionForTheCandidateIsNoDrop) {
    ASSERT_NO_FATAL_FAILURE(switchingToSilentWiFi());

    // The Mac signed the candidate in first and closes the old connection, with its reason.
    studio.send({RemoteMessage::Bye{"replaced by a new route"}});
    run();
    relayLink->end(std::nullopt);
    run();
    EXPECT_FALSE(service->authorized());
    EXPECT_TRUE(service->reconnecting());
    EXPECT_TRUE(service->loadDrops("Studio").empty());
}

// A window re-rendering at the old session's end may run the event loop, and the candidate signs in right there.
TEST_F(Switching, ACandidateSigningInWhileTheOldSessionEndsKeepsTheSession) {
    make();
    signInOverRelay();
    fakes.browser->show({found("Studio")});
    ASSERT_EQ(service->switchingTo(), "Local Wi-Fi");
    bool nested = false;
    QObject::connect(service.get(), &ClientService::changed, [&] {
        if (service->authorized() || nested) return;
        nested = true;
        run();
    });

    relayLink->end(std::nullopt);
    run();
    ASSERT_TRUE(nested);
    run();
    // The old connection's end is done before the candidate takes over, and undoes nothing of the new session.
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(studio.sessions.size(), 2u);
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
    EXPECT_EQ(service->routeNote(), "Now on Wi-Fi");
    EXPECT_FALSE(service->reconnecting());
    EXPECT_EQ(service->reconnectAttempts(), 0);
    fakes.queue->advance(ClientService::candidateDeadline);
    EXPECT_EQ(service->reconnectAttempts(), 0);
    EXPECT_TRUE(service->authorized());
}

TEST_F(Switching, ACandidateTheRelayTurnsAwayLeavesTheSessionOnItsRoute) {
    testsupport::RelayStandIn relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    relayBase = relay.base().toString().toStdString();
    make();
    signInOverWiFi();
    // The relay route meets a real relay server, which turns this phone away for trying too often.
    fakes.linkFor = [this](const viewer::Endpoint& endpoint) -> std::shared_ptr<kelderin::ByteLink> {
        if (std::holds_alternative<viewer::WebSocketURL>(endpoint)) return dunmere::ClientEnvironment::systemLink(endpoint);
        return studio.answer();
    };
    ASSERT_TRUE(relay.command("refuse 4029"));

    service->connect(paired("Studio"), ClientService::Route::relay, false);
    ASSERT_EQ(service->switchingTo(), "Pontreve");
    ASSERT_TRUE(testsupport::waitFor([&] {
        run();
        return !service->candidate;
    }));

    const auto room = QString::fromStdString(kelderin::Relay::roomID(studio.linkKey));
    EXPECT_TRUE(relay.waitForEvent("closed " + room + " phone 4029")) << relay.events().join('\n').toStdString();
    EXPECT_EQ(service->routeNote(), "Couldn't switch: Pontreve says too many tries this minute · still on Wi-Fi");
    EXPECT_FALSE(service->switchingTo().has_value());
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
    ASSERT_EQ(studio.sessions.size(), 1u);
    EXPECT_EQ(byes(studio.last()), 0);
    EXPECT_TRUE(service->loadDrops("Studio").empty());
}

TEST_F(Switching, RequestsThatCannotSwitchOnlyNote) {
    wifiAnswer = nullptr;
    make();
    signInOverRelay();

    service->connect(paired("Studio"), ClientService::Route::relay, false);
    EXPECT_EQ(service->routeNote(), "Already on Pontreve");
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    EXPECT_EQ(service->routeNote(), "Already on the best route: Pontreve");
    service->connect(paired("Studio"), ClientService::Route::ipv6, false);
    EXPECT_EQ(service->routeNote(), "No direct address for Studio yet. Connect once at home first.");
    service->trust().update(paired("Studio").id(), [](kelderin::TrustedDevice& d) { d.remoteAddress = "mac:2x"; });
    service->paired = service->trust().devices();
    service->connect(paired("Studio"), ClientService::Route::ipv4, false);
    EXPECT_EQ(service->routeNote(), "Can't reach Studio over Direct right now");
    EXPECT_FALSE(service->candidate);

    fakes.browser->show({found("Studio")});
    run();
    ASSERT_EQ(service->switchingTo(), "Local Wi-Fi");
    service->connect(paired("Studio"), ClientService::Route::relay, false);
    EXPECT_EQ(service->routeNote(), "Already switching to Local Wi-Fi…");
    fakes.browser->show({found("Studio")});
    EXPECT_EQ(service->recentSteps().back(), "Route change waits: a switch is still open");
    // A relay the user picked is kept when the Mac shows up.
    service->planChoice = kelderin::RouteChoice::only(kelderin::RouteKind::relay);
    fakes.browser->show({found("Studio")});
    EXPECT_EQ(service->recentSteps().back(), "Not moving to Wi-Fi: Pontreve was picked");

    // The candidate times out: the session stays where it was.
    fakes.queue->advance(ClientService::candidateDeadline);
    EXPECT_EQ(service->routeNote(), "Couldn't switch: Studio didn't answer on Wi-Fi · still on Pontreve");
    EXPECT_TRUE(service->authorized());
    EXPECT_TRUE(service->loadDrops("Studio").empty());
}

TEST_F(Switching, ASwitchBeforeSignInClosesTheAttemptAndDialsTheChosenRoute) {
    make();
    studio.authorizeOnConnect = false;
    service->connect(paired("Studio"), ClientService::Route::relay, false);
    run();
    ASSERT_TRUE(service->peer);
    ASSERT_FALSE(service->authorized());
    service->streaming = true;

    studio.authorizeOnConnect = true;
    fakes.browser->show({found("Studio")});
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    EXPECT_EQ(service->routeNote(), "Connecting to Studio over Pontreve…") << "automatic before sign-in does nothing";
    service->connect(paired("Studio"), ClientService::Route::wifi, true);
    EXPECT_EQ(service->routeNote(), "Reconnecting over Wi-Fi…");
    EXPECT_TRUE(service->resumeStreamOnReconnect);
    EXPECT_TRUE(service->reconnecting());
    run();
    EXPECT_TRUE(got(*studio.sessions[0], {RemoteMessage::Bye{"switching route"}}));
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
    EXPECT_FALSE(service->handoffRoute.has_value());
}

TEST_F(Switching, ASilentMacIsClosedAtTheFirstTickPastEightSecondsAndRedialed) {
    make();
    studio.answerPings = false;
    signInOverWiFi();
    auto& session = studio.last();
    EXPECT_EQ(pingsIn(session), 1);

    fakes.queue->advance(8);
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(pingsIn(session), 5);
    EXPECT_FALSE(service->linkStale());

    fakes.queue->advance(2);
    EXPECT_EQ(pingsIn(session), 5) << "no ping on the tick that closes";
    EXPECT_TRUE(got(session, {RemoteMessage::Bye{"no answer from Mac"}}));
    EXPECT_FALSE(service->authorized());
    EXPECT_TRUE(service->reconnecting());
    const auto drops = service->loadDrops("Studio");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].reason, "Mac stopped answering · Local Wi-Fi");
}

TEST_F(Switching, TheWallClockJumpingClosesNoAnsweringLink) {
    make();
    studio.answerPings = false;
    signInOverWiFi();
    std::size_t answered = 0;
    answerPings(answered);
    ASSERT_EQ(service->roundTripMs(), 0);

    for (int tick = 0; tick < 20; ++tick) {
        if (tick == 5) fakes.clock.setNow(fakes.clock.now() + 60);  // a resume from sleep or an NTP step
        fakes.queue->advance(2);
        if (tick == 10) {
            // The clock goes back while a ping is out: its pong carries a nonce from the clock's future.
            fakes.clock.setNow(fakes.clock.now() - 120);
            answerPings(answered);
            EXPECT_EQ(service->roundTripMs(), 0);
            EXPECT_EQ(service->slowPings, 0);
        }
        answerPings(answered);
    }
    EXPECT_TRUE(service->authorized());
    EXPECT_FALSE(service->linkStale());
    EXPECT_TRUE(service->loadDrops("Studio").empty());
    EXPECT_EQ(studio.sessions.size(), 1u);
}

TEST_F(Switching, SlowPongsOnTheRelayMoveToWiFiOnlyWhenEveryConditionHolds) {
    make();
    signInOverRelay();
    service->macs = {{"Studio", found("Studio")}};  // in sight, without a browse update that would move it
    const auto pong = [&](std::int64_t roundTrip) { service->handlePong(service->nowMs() - roundTrip); };

    pong(250);
    EXPECT_EQ(service->roundTripMs(), 250);
    EXPECT_EQ(service->slowPings, 0);
    for (const std::int64_t roundTrip : {251, 400, 20, 300}) pong(roundTrip);
    EXPECT_EQ(service->slowPings, 1);

    service->planChoice = kelderin::RouteChoice::only(kelderin::RouteKind::relay);
    pong(300);
    pong(300);
    EXPECT_EQ(service->slowPings, 3);
    EXPECT_FALSE(service->candidate);
    EXPECT_FALSE(service->clipboardNotice().has_value());

    service->planChoice = kelderin::RouteChoice::automatic();
    pong(300);
    EXPECT_EQ(service->slowPings, 0);
    EXPECT_EQ(service->clipboardNotice(), "Slow route — moving to Wi-Fi");
    EXPECT_EQ(service->switchingTo(), "Local Wi-Fi");
    run();
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");

    // Already on Wi-Fi: slow pongs only show the delay.
    service->clipboardNotice = std::nullopt;
    for (int n = 0; n < 4; ++n) pong(300);
    EXPECT_EQ(service->slowPings, 4);
    EXPECT_FALSE(service->clipboardNotice().has_value());
    EXPECT_FALSE(service->candidate);
}

TEST_F(Switching, ThreeSlowPongsOverTheRelayMoveToTheMacInSight) {
    wifiAnswer = nullptr;
    make();
    studio.answerPings = false;
    signInOverRelay();
    std::size_t answered = 0;
    answerPings(answered);
    // The Mac shows up on the local network but its Wi-Fi does not answer this time: the session stays on the
    // relay, the Mac in sight, its pongs prompt.
    fakes.browser->show({found("Studio")});
    run();
    ASSERT_EQ(service->switchingTo(), "Local Wi-Fi");
    for (int tick = 0; service->candidate && tick < 10; ++tick) {
        answerPings(answered);
        fakes.queue->advance(ClientService::pingInterval);
    }
    ASSERT_EQ(service->routeNote(), "Couldn't switch: Studio didn't answer on Wi-Fi · still on Pontreve");
    ASSERT_EQ(service->roundTripMs(), 0);

    // Its Wi-Fi answers again; the relay gets slow. Each step starts on a tick whose ping is out, unanswered.
    wifiAnswer = &studio;
    const auto pongAfter = [&](double seconds) {
        fakes.queue->advance(seconds);
        answerPings(answered);
        fakes.queue->advance(ClientService::pingInterval - seconds);
    };
    pongAfter(0.3);
    pongAfter(0.4);
    EXPECT_EQ(service->roundTripMs(), 400);
    EXPECT_EQ(service->slowPings, 2);
    EXPECT_EQ(service->connectionRoute(), "Pontreve");
    EXPECT_FALSE(service->candidate);
    EXPECT_FALSE(service->clipboardNotice().has_value());

    pongAfter(0.3);
    EXPECT_EQ(service->clipboardNotice(), "Slow route — moving to Wi-Fi");
    EXPECT_TRUE(service->authorized());
    EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
    EXPECT_EQ(service->routeNote(), "Now on Wi-Fi");
    EXPECT_TRUE(got(*studio.sessions[0], {RemoteMessage::Bye{"moved to Local Wi-Fi"}}));
    EXPECT_TRUE(service->loadDrops("Studio").empty());
}

namespace {

// The Mac "Studio" over real loopback sockets: the live session arrives with its knock on one port (as the relay
// carries it); the Wi-Fi candidate is accepted on another and answered only when the test says, so the test
// orders the Mac's end of the live session against the candidate's arrival.
struct SwitchingOverSockets : ::testing::Test {
    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio"};
    testsupport::DescriptorServer wifi;
    std::unique_ptr<ClientService> service;
    bool candidateConnected = false;

    void SetUp() override {
        studio.answerPings = true;
        const quint16 relayPort = studio.listen(studio.stealth());
        fakes.defaults->set(ClientService::relayBaseURLKey, std::string("ws://127.0.0.1:9"));
        auto environment = fakes.environment();
        environment.peerEnvironment = {};
        environment.makeLink = [this, relayPort](const viewer::Endpoint& endpoint) {
            const bool local = std::holds_alternative<viewer::ServiceEndpoint>(endpoint);
            return dunmere::ClientEnvironment::systemLink(viewer::HostPort{"127.0.0.1", local ? wifi.serverPort() : relayPort});
        };
        service = std::make_unique<ClientService>(environment);
        service->loadIdentity();
        testsupport::pairWith(*service, studio);
        service->startBrowsing();
        fakes.browser->report(platform::ServiceBrowser::State::Kind::ready);
        service->connect(testsupport::pairedMac(*service, "Studio"), ClientService::Route::automatic, false);
        ASSERT_TRUE(until([&] { return service->authorized(); })) << ::testing::PrintToString(service->recentSteps());
        ASSERT_EQ(service->connectionRoute(), "Pontreve");

        fakes.browser->show({found("Studio")});
        ASSERT_TRUE(until([&] { return wifi.descriptors.size() == 1; }));
        ASSERT_TRUE(service->candidate);
        auto reported = std::move(service->candidate->onState);
        service->candidate->onState = [this, reported](kelderin::ConnectionState state) {
            if (state == kelderin::ConnectionState::connected) candidateConnected = true;
            reported(state);
        };
    }
    bool until(const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return condition();
        });
    }
    // The Mac signed the candidate in on its side and closes the live session, as the host does.
    void macEndsTheLiveSession() {
        studio.sessions.front()->connection->close("replaced by a new route");
        ASSERT_TRUE(until([&] { return !service->authorized(); }));
    }
    void expectTheCandidateCarriesTheSession() {
        ASSERT_TRUE(until([&] { return service->authorized(); })) << service->routeNote().value_or("");
        EXPECT_EQ(service->connectionRoute(), "Local Wi-Fi");
        EXPECT_EQ(service->routeNote(), "Now on Wi-Fi");
        EXPECT_FALSE(service->candidate);
        EXPECT_FALSE(service->reconnecting());
        EXPECT_EQ(service->reconnectAttempts(), 0);
        ASSERT_EQ(studio.sessions.size(), 2u);
        EXPECT_FALSE(got(*studio.sessions[1], {RemoteMessage::Bye{"unknown Mac"}}));
        EXPECT_TRUE(service->loadDrops("Studio").empty());
    }
};

}  // namespace

TEST_F(SwitchingOverSockets, TheMacsByeBeforeTheCandidateConnectsLeavesTheSessionToTheCandidate) {
    ASSERT_NO_FATAL_FAILURE(macEndsTheLiveSession());
    EXPECT_FALSE(candidateConnected);

    studio.answerDescriptor(wifi.descriptors.front());
    expectTheCandidateCarriesTheSession();
    EXPECT_TRUE(candidateConnected);
}

TEST_F(SwitchingOverSockets, TheCandidateConnectedBeforeTheMacsByeTakesTheSessionAtItsSignIn) {
    studio.authorizeOnConnect = false;
    studio.answerDescriptor(wifi.descriptors.front());
    ASSERT_TRUE(until([&] { return candidateConnected; }));
    ASSERT_NO_FATAL_FAILURE(macEndsTheLiveSession());

    studio.sessions[1]->connection->send({RemoteMessage::Authorized{}});
    expectTheCandidateCarriesTheSession();
}

namespace {

// A cloud that answers each lookup with the next of its results, on the manual queue.
class FakeLookup final : public dunmere::AddressLookup {
public:
    FakeLookup(std::shared_ptr<kelderin::Queue> queue, Result result) : queue_(std::move(queue)), result_(std::move(result)) {}
    void resolve(const std::string& fingerprint, std::function<void(Result)> completion) override {
        asked.push_back(fingerprint);
        queue_->post([completion = std::move(completion), result = result_] { completion(result); });
    }
    std::vector<std::string> asked;

private:
    std::shared_ptr<kelderin::Queue> queue_;
    Result result_;
};

struct CloudLookup : Switching {
    // A viewer whose every route to Studio fails: the relay refuses and the Mac is not in sight.
    void makeFailing(dunmere::AddressLookup::Result result) {
        make();
        service->setUseCloudRendezvous(true);
        auto fake = std::make_unique<FakeLookup>(fakes.queue, std::move(result));
        lookup = fake.get();
        service->resolver = std::move(fake);
        fakes.linkFor = [this](const viewer::Endpoint& endpoint) -> std::shared_ptr<kelderin::ByteLink> {
            const auto* direct = std::get_if<viewer::HostPort>(&endpoint);
            if (direct && direct->host == "mac.example.net") return studio.answer(studio.stealth());
            return std::make_shared<RefusedLink>();
        };
    }
    FakeLookup* lookup = nullptr;
};

}  // namespace

TEST_F(CloudLookup, AFoundAddressIsStoredAndDialledDirectly) {
    makeFailing(dunmere::AddressLookup::Endpoint{" mac.example.net", 22, std::nullopt, kelderin::Date{0}, std::nullopt});
    kelderin::TrustedDevice studioWithIPv6 = paired("Studio");
    service->trust().update(studioWithIPv6.id(), [](kelderin::TrustedDevice& d) { d.remoteIPv6 = "[2001:db8::9]:4242"; });
    service->paired = service->trust().devices();

    std::vector<std::optional<std::string>> statuses;
    QObject::connect(service.get(), &ClientService::changed, [&] {
        if (statuses.empty() || statuses.back() != service->remoteLookupStatus()) statuses.push_back(service->remoteLookupStatus());
    });
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();

    ASSERT_EQ(lookup->asked, std::vector<std::string>{kelderin::DeviceIdentity::fingerprint(studio.identity.publicKey())});
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), std::optional<std::string>("Looking up Studio in iCloud…")), statuses.end());
    EXPECT_FALSE(service->remoteLookupStatus().has_value());
    EXPECT_EQ(paired("Studio").remoteAddress, "mac.example.net:22");
    EXPECT_FALSE(paired("Studio").remoteIPv6.has_value());
    ASSERT_TRUE(service->authorized());
    EXPECT_EQ(fakes.dialled.back(), viewer::Endpoint(viewer::HostPort{"mac.example.net", 22}));
    EXPECT_EQ(service->peer->connectDeadline, ClientService::cloudStepTimeout);
}

TEST_F(CloudLookup, ErrorsBecomeTheUnreachableProblemAndNoSecondLookupInAPlan) {
    using Error = dunmere::AddressLookup::Error;
    struct Row {
        Error error;
        const char* text;
    };
    const Row rows[] = {
        {{Error::Kind::notPublished, ""}, "Studio hasn't published an address to iCloud yet. Connect once at home first."},
        {{Error::Kind::malformed, ""}, "Studio's iCloud address looks corrupted."},
        {{Error::Kind::iCloudUnavailable, "needs a paid Apple Developer account"},
         "Can't reach iCloud: needs a paid Apple Developer account."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ClientService::cloudErrorText(row.error, "Studio"), row.text);
    }

    // The lookup of this build.
    make();
    service->setUseCloudRendezvous(true);
    fakes.linkFor = [](const viewer::Endpoint&) -> std::shared_ptr<kelderin::ByteLink> {
        return std::make_shared<RefusedLink>();
    };
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    ASSERT_TRUE(service->problem().has_value());
    EXPECT_EQ(service->problem()->kind, kelderin::LinkProblem::Kind::unreachable);
    EXPECT_EQ(service->problem()->text, "Can't reach iCloud: needs a paid Apple Developer account.");
    EXPECT_TRUE(service->triedCloud);
}

TEST_F(CloudLookup, NoLookupForAChosenRouteTheOptionOffOrASecondFailure) {
    makeFailing(dunmere::AddressLookup::Error{dunmere::AddressLookup::Error::Kind::notPublished, ""});
    service->connect(paired("Studio"), ClientService::Route::relay, false);
    run();
    EXPECT_TRUE(lookup->asked.empty());
    EXPECT_EQ(service->problem()->text.rfind("Couldn't reach Studio", 0), 0u);

    service->setUseCloudRendezvous(false);
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    EXPECT_TRUE(lookup->asked.empty());

    service->setUseCloudRendezvous(true);
    service->connect(paired("Studio"), ClientService::Route::automatic, false);
    run();
    EXPECT_EQ(lookup->asked.size(), 1u);
    EXPECT_EQ(service->problem()->text, "Studio hasn't published an address to iCloud yet. Connect once at home first.");
    service->allRoutesFailed(paired("Studio"));  // within the same plan
    run();
    EXPECT_EQ(lookup->asked.size(), 1u);
}
