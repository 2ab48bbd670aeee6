#include "HostSessionFixture.h"

#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/SessionJournal.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/channels/MacSound.h"
#include "support/Wait.h"

#include <QImage>

#include <QScopeGuard>

#include <fstream>
#include <sys/resource.h>

using kelderin::Channel;
using kelderin::InputEvent;
using kelderin::Permissions;
using kelderin::RemoteMessage;
using kelderin::TerminalMessage;
using testsupport::HostSession;

namespace {

using Messages = HostSession;

kelderin::FileTransfer::Manifest manifest(std::string name, std::int64_t size) {
    kelderin::FileTransfer::Manifest m;
    m.id = kelderin::UUID::random();
    m.name = std::move(name);
    m.size = size;
    return m;
}

}  // namespace

TEST_F(Messages, EachMissingPermissionGetsItsOwnAnswerOrNone) {
    const InputEvent key = InputEvent::Key{0, {}};
    struct Case {
        const char* what;
        Permissions missing;
        RemoteMessage message;
        std::vector<std::string> answers;  // kinds the phone gets
        std::string logged;                // the newest log line afterwards
    };
    const std::vector<Case> cases{
        {"stream", Permissions::screen, RemoteMessage::StartStream{1280}, {"streamError"}, ""},
        {"search", Permissions::files, RemoteMessage::FindFiles{"report"}, {"foundFiles"}, ""},
        {"input", Permissions::control, RemoteMessage::Input{key}, {},
         "Input ignored: this iPhone is view-only (Access settings)"},
        {"named", Permissions::control, RemoteMessage::PressNamed{"OK"}, {}, ""},
        {"link", Permissions::control, RemoteMessage::OpenURL{"https://example.com"}, {}, ""},
        {"menu", Permissions::control, RemoteMessage::MenuRequest{}, {}, ""},
        {"controls", Permissions::control, RemoteMessage::ControlsRequest{}, {}, ""},
        {"curtain", Permissions::control, RemoteMessage::Curtain{true}, {}, ""},
        {"agent", Permissions::control, RemoteMessage::AlertReply{"claude|site", true}, {}, ""},
        {"fetch", Permissions::files, RemoteMessage::FetchFile{"/etc/hostname"}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        fakes.queue->advance(2);
        host = std::make_unique<dunmere::HostService>(fakes.environment());
        host->start();
        auto allowed = Permissions::screen | Permissions::control | Permissions::files | Permissions::sound;
        allowed.remove(c.missing);
        connect(allowed);
        const std::string before = lastLine();
        send(c.message);
        EXPECT_EQ(phone->kinds(), c.answers);
        EXPECT_EQ(lastLine(), c.logged.empty() ? before : c.logged);
    }
    // What the answers say.
    EXPECT_EQ(fakes.streamers.made.size(), 0u);
    EXPECT_TRUE(fakes.workspace->calls.empty());
    EXPECT_FALSE(fakes.curtain->shown);
    EXPECT_TRUE(fakes.agentAnswers.empty());
    EXPECT_TRUE(fakes.namedControls->pressed.empty());
    EXPECT_TRUE(fakes.injector->events.empty());
}

TEST_F(Messages, StreamAndSearchRefusalsSayWhy) {
    connect(Permissions::control);
    send(RemoteMessage::StartStream{1280});
    send(RemoteMessage::FindFiles{"report"});
    ASSERT_EQ(phone->messages.size(), 2u);
    EXPECT_EQ(phone->messages[0], RemoteMessage(RemoteMessage::StreamError{
                                      "Screen viewing is off for this iPhone. Turn it on in Ostrel Host \u203a Your "
                                      "iPhones \u203a Access."}));
    EXPECT_EQ(phone->messages[1], RemoteMessage(RemoteMessage::FoundFiles{}));
}

TEST_F(Messages, TerminalDataWithoutThePermissionIsAnsweredWithExitedEachTime) {
    connect(Permissions::standard);
    const auto open = TerminalMessage{TerminalMessage::Open{80, 24}}.encode();
    phone->sendChannel(Channel::terminal, open);
    phone->sendChannel(Channel::terminal, open);
    phone->sendChannel(Channel::terminal, kelderin::Bytes{0xff});  // unreadable: ignored
    ASSERT_EQ(phone->channels.size(), 2u);
    for (const auto& [channel, data] : phone->channels) {
        EXPECT_EQ(channel, Channel::terminal);
        EXPECT_EQ(TerminalMessage::decode(data), TerminalMessage{TerminalMessage::Exited{-2}});
    }
    EXPECT_FALSE(fakes.terminal->hasSession(phone->id()));
}

TEST_F(Messages, TerminalOutputReachesOnlyTheDeviceInSession) {
    connect(Permissions::standard | Permissions::terminal);
    auto& terminal = *fakes.terminal;
    terminal.send("someone-else", TerminalMessage{TerminalMessage::Data{{'x'}}});
    fakes.queue->runPending();
    EXPECT_TRUE(phone->channels.empty());
    terminal.send(phone->id(), TerminalMessage{TerminalMessage::Data{{'y'}}});
    fakes.queue->runPending();
    ASSERT_EQ(phone->channels.size(), 1u);
    EXPECT_EQ(TerminalMessage::decode(phone->channels[0].second), TerminalMessage{TerminalMessage::Data{{'y'}}});
    terminal.log("Terminal opened");
    EXPECT_EQ(lastLine(), "Terminal opened");
}

TEST_F(Messages, RevokingTerminalOrRemovingTheDeviceEndsItsShell) {
    connect(Permissions::standard | Permissions::terminal);
    const kelderin::TrustedDevice device = host->trust().devices().at(0);
    auto& terminal = *fakes.terminal;
    const auto openShell = [&] {
        phone->sendChannel(Channel::terminal, TerminalMessage{TerminalMessage::Open{80, 24}}.encode());
        return terminal.hasSession(phone->id());
    };
    ASSERT_TRUE(openShell());

    host->setPermission(Permissions::terminal, false, device);
    EXPECT_FALSE(terminal.hasSession(phone->id()));
    EXPECT_EQ(count("Terminal closed for " + phone->id()), 1);
    // Whatever the shell still had on its way stays on the Mac.
    phone->channels.clear();
    terminal.send(phone->id(), TerminalMessage{TerminalMessage::Data{{'z'}}});
    fakes.queue->runPending();
    EXPECT_TRUE(phone->channels.empty());

    host->setPermission(Permissions::terminal, true, device);
    ASSERT_TRUE(openShell());
    host->removeDevice(device);
    EXPECT_FALSE(terminal.hasSession(phone->id()));
    EXPECT_EQ(count("Terminal closed for " + phone->id()), 2);
}

TEST_F(Messages, SmallRequestsAreAnsweredAndLoggedAsTheyShould) {
    connect();
    send(RemoteMessage::Ping{42});
    EXPECT_EQ(phone->all<RemoteMessage::Pong>(), std::vector{RemoteMessage::Pong{42}});

    send(RemoteMessage::StreamPrefs{90, true});
    EXPECT_EQ(host->streamFPS(), 30);
    EXPECT_TRUE(host->streamTenBit());
    send(RemoteMessage::StreamPrefs{120, false});
    EXPECT_EQ(host->streamFPS(), 120);
    EXPECT_FALSE(host->streamTenBit());

    // Cleaned and cut to 80 characters.
    send(RemoteMessage::RouteLog{"relay\nup"});
    EXPECT_EQ(lastLine(), "iPhone: relayup");

    send(RemoteMessage::Clipboard{"from the phone"});
    EXPECT_EQ(fakes.pasteboard->text(), "from the phone");

    phone->sendChannel(Channel::audio, kelderin::MacSound::Frame::want(false).encoded());
    EXPECT_FALSE(host->soundWanted()->get());
    phone->sendChannel(Channel::audio, kelderin::Bytes{9, 9});  // unreadable: ignored
    EXPECT_FALSE(host->soundWanted()->get());

    fakes.namedControls->names = {"Save"};
    send(RemoteMessage::PressNamed{"Save"});
    send(RemoteMessage::PressNamed{std::string(100, 'n')});
    EXPECT_EQ(phone->all<RemoteMessage::PressedNamed>(),
              (std::vector{RemoteMessage::PressedNamed{"Save"}, RemoteMessage::PressedNamed{""}}));
    EXPECT_EQ(fakes.namedControls->pressed.back(), std::string(80, 'n'));
    EXPECT_EQ(count("Pressed \u201cSave\u201d by name"), 1);
    EXPECT_EQ(lastLine(), "No control named \u201c" + std::string(80, 'n') + "\u201d");

    fakes.namedControls->names = {"OK", "Cancel"};
    send(RemoteMessage::ControlsRequest{});
    EXPECT_EQ(phone->all<RemoteMessage::Controls>(), (std::vector{RemoteMessage::Controls{{"OK", "Cancel"}}}));
    fakes.menus = dunmere::MenuBar::Menus{"Editor", {kelderin::MenuNode{"File", true, "", {}}}};
    send(RemoteMessage::MenuRequest{});
    EXPECT_EQ(phone->all<RemoteMessage::Menu>(), (std::vector{RemoteMessage::Menu{"Editor", fakes.menus->items}}));
    // A walk that ran out of time is no answer at all, and is logged once.
    fakes.menus.reset();
    send(RemoteMessage::MenuRequest{});
    send(RemoteMessage::MenuRequest{});
    EXPECT_EQ(phone->all<RemoteMessage::Menu>().size(), 1u);
    EXPECT_EQ(count("Couldn't read the menus: the application in front didn't answer in time"), 1);

    send(RemoteMessage::Bye{"gone\u202e" + std::string(100, 'x')});
    EXPECT_EQ(count("iPhone said bye: gone" + std::string(76, 'x')), 1);
}

TEST_F(Messages, MenusArePressedByAtMostFourTitles) {
    connect();
    send(RemoteMessage::PressMenu{{"File", "Export", "As", "PDF", "A4"}});
    EXPECT_TRUE(fakes.menusPressed.empty());
    send(RemoteMessage::PressMenu{{"File", "Save"}});
    EXPECT_EQ(lastLine(), "Menu: File \u203a Save");
    fakes.menuPresses = false;
    send(RemoteMessage::PressMenu{{"File", "Close"}});
    EXPECT_EQ(fakes.menusPressed.size(), 2u);
    EXPECT_EQ(count("Menu: File \u203a Close"), 0);
}

TEST_F(Messages, AnAgentAnswerPressesAKeyOnlyForAQuestionOfThisSessionAndOnlyOnce) {
    host.reset();
    fakes.defaults->set("claudeAlerts", true);
    host = std::make_unique<dunmere::HostService>(fakes.environment());
    host->start();
    connect();
    const auto file = fakes.environment().agentEventsFile;
    std::filesystem::create_directories(file.parent_path());
    const auto ask = [&](const std::string& project) {
        fakes.clock.advance(1);
        std::ofstream(file, std::ios::app) << "{\"ts\":" << std::fixed << fakes.clock.now()
                                           << ",\"kind\":\"waiting\",\"project\":\"" << project << "\",\"message\":\"m\"}\n";
        phone->messages.clear();
        fakes.queue->advance(2);
        const auto asks = phone->all<RemoteMessage::AgentAsk>();
        return asks.empty() ? std::string() : asks.back().id;
    };

    // Nothing was asked: an answer that names a window types nothing anywhere.
    send(RemoteMessage::AlertReply{"0.0|bank", true});
    EXPECT_EQ(lastLine(), "Ignored an agent answer to no open question");
    const std::string site = ask("site|admin");
    ASSERT_FALSE(site.empty());
    const std::string plain = ask("plain");
    send(RemoteMessage::AlertReply{site, true});
    EXPECT_EQ(lastLine(), "Allowed agent in site|admin");
    send(RemoteMessage::AlertReply{site, true});
    EXPECT_EQ(lastLine(), "Ignored an agent answer to no open question");
    fakes.agentWindowFound = false;
    send(RemoteMessage::AlertReply{plain, false});
    EXPECT_EQ(lastLine(), "Couldn't find the agent window for plain");
    send(RemoteMessage::AlertReply{"", true});

    // A question of an earlier session is closed with it.
    const std::string old = ask("notes");
    phone->connection->close("bye");
    fakes.queue->runPending();
    connect();
    fakes.agentWindowFound = true;
    send(RemoteMessage::AlertReply{old, true});
    EXPECT_EQ(fakes.agentAnswers, (std::vector<std::pair<std::string, bool>>{{"site|admin", true}, {"plain", false}}));
}

TEST_F(Messages, OnlyWebLinksWithAHostAreOpenedAndTheLogShowsSchemeAndHostAlone) {
    connect();
    for (const char* refused : {"file:///etc/passwd", "mailto:me@example.com", "javascript:alert(1)", "http://",
                                "ssh://example.com", "https://exa mple.com/", "not a link"}) {
        send(RemoteMessage::OpenURL{refused});
    }
    EXPECT_TRUE(fakes.workspace->calls.empty());
    EXPECT_EQ(count("Opened a link"), 0);
    send(RemoteMessage::OpenURL{"HTTPS://Example.com/reset?token=secret"});
    ASSERT_EQ(fakes.workspace->calls.size(), 1u);
    EXPECT_EQ(fakes.workspace->calls[0], "openLink https://example.com/reset?token=secret");
    EXPECT_EQ(lastLine(), "Opened a link from the iPhone (https://example.com)");
}

// Before: every link a phone sent started a browser and wrote a line outside any budget, so 300 links pushed
// the session's own lines out of the log.
TEST_F(Messages, AFewLinksAMinuteAreOpenedAndTheRestRefusedWithinTheLinesBudget) {
    connect();
    const std::size_t before = host->log().size();
    for (int i = 0; i < 300; ++i) send(RemoteMessage::OpenURL{"https://site" + std::to_string(i) + ".example/"});
    ASSERT_EQ(fakes.workspace->calls.size(), std::size_t(dunmere::HostService::linksPerMinute));
    EXPECT_EQ(fakes.workspace->calls.back(), "openLink https://site3.example/");
    EXPECT_EQ(count("Opened a link from the iPhone (https://site3.example)"), 1);
    EXPECT_EQ(count("Didn't open a link from the iPhone (https://site4.example): at most 4 links a minute"), 1);
    EXPECT_EQ(count(dunmere::LineBudget::moreText("link")), 1);
    EXPECT_EQ(host->log().size(), before + dunmere::LineBudget::perMinute + 1);
    EXPECT_EQ(count("Session authorized for Pixel"), 1);

    // A minute later links open again.
    fakes.queue->advance(60);
    send(RemoteMessage::OpenURL{"https://later.example/"});
    EXPECT_EQ(fakes.workspace->calls.back(), "openLink https://later.example/");
    EXPECT_EQ(lastLine(), "Opened a link from the iPhone (https://later.example)");
}

// Before: a phone searching as fast as it could kept four walks of the home folder busy for as long as it went
// on; the cap on walks bounds how many run at once, not how often.
TEST_F(Messages, SearchesAreAboutOneASecondAndTheRestAreAnsweredWithNothing) {
    std::ofstream(fakes.home() / "report.txt") << "q3";
    connect();
    const auto answered = [&](std::size_t answers) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return phone->all<RemoteMessage::FoundFiles>().size() == answers;
        });
    };
    const auto found = [&] {
        const auto all = phone->all<RemoteMessage::FoundFiles>();
        return std::count_if(all.begin(), all.end(), [](const auto& m) { return !m.files.empty(); });
    };
    for (int i = 0; i < 12; ++i) send(RemoteMessage::FindFiles{"report"});
    ASSERT_TRUE(answered(12));
    EXPECT_EQ(found(), dunmere::HostService::searchesPerWindow);

    fakes.queue->advance(dunmere::HostService::searchWindow);
    send(RemoteMessage::FindFiles{"report"});
    ASSERT_TRUE(answered(13));
    EXPECT_EQ(found(), dunmere::HostService::searchesPerWindow + 1);
}

TEST_F(Messages, FileOffersWaitTheirTurnAndEachIsAnsweredOnce) {
    connect();
    std::vector<std::pair<std::string, bool>> answers;
    const auto offer = [&](const std::string& name, std::int64_t size) {
        host->offerFile(manifest(name, size), [&answers, name](bool accept) { answers.emplace_back(name, accept); });
    };
    // Clipboard images are taken up to 20 MiB without asking.
    offer("ostrel-clipboard-1.png", 20'971'520);
    offer("ostrel-clipboard-2.png", 20'971'521);
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"ostrel-clipboard-1.png", true}, {"ostrel-clipboard-2.png", false}}));
    EXPECT_FALSE(host->fileOffer());
    answers.clear();

    offer("one.pdf", 10);
    offer("two.pdf", 20);
    offer("three.pdf", 30);
    ASSERT_TRUE(host->fileOffer());
    EXPECT_EQ(host->fileOffer()->name, "one.pdf");
    EXPECT_EQ(host->waitingOffers(), 2u);
    auto first = host->fileOffer()->reply;
    first(true);
    first(false);  // a second answer changes nothing
    ASSERT_TRUE(host->fileOffer());
    EXPECT_EQ(host->fileOffer()->name, "two.pdf");
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"one.pdf", true}}));

    // The end of the session refuses the offer on show and every one waiting.
    phone->connection->close("bye");
    fakes.queue->runPending();
    EXPECT_FALSE(host->fileOffer());
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{
                           {"one.pdf", true}, {"two.pdf", false}, {"three.pdf", false}}));
}

TEST_F(Messages, OffersWithoutTheFilesPermissionAreRefusedAtOnce) {
    connect(Permissions::screen);
    std::optional<bool> answer;
    host->offerFile(manifest("one.pdf", 10), [&](bool accept) { answer = accept; });
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(host->fileOffer());
}

TEST_F(Messages, ReceivedFilesAreRememberedAndClipboardImagesCopied) {
    connect();
    const auto saved = fakes.folder / "report.pdf";
    host->onFile(saved, manifest("report.pdf", 10));
    EXPECT_EQ(host->lastReceivedFile(), saved);
    EXPECT_EQ(lastLine(), "Saved report.pdf from the iPhone");

    const auto image = fakes.folder / "ostrel-clipboard-1.png";
    {
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ASSERT_TRUE(picture.save(QString::fromStdString(image.string()), "PNG"));
    }
    host->onFile(image, manifest("ostrel-clipboard-1.png", 10));
    EXPECT_TRUE(fakes.pasteboard->imagePNG());
    EXPECT_EQ(lastLine(), "Image from the iPhone copied to the clipboard");
    EXPECT_EQ(host->lastReceivedFile(), saved);
}

TEST_F(Messages, HealthReadingsComeEveryThreeSecondsWithAPreviewEveryFifth) {
    connect();
    send(RemoteMessage::HealthRequest{true});
    EXPECT_EQ(lastLine(), "iPhone asked for health readings");
    EXPECT_EQ(phone->kinds(), (std::vector<std::string>{"health", "preview"}));
    phone->messages.clear();
    for (int tick = 1; tick <= 5; ++tick) fakes.queue->advance(dunmere::HostService::healthInterval);
    EXPECT_EQ(phone->kinds(), (std::vector<std::string>{"health", "health", "health", "health", "health", "preview"}));

    // Asking again restarts the timer and sends a preview at once.
    fakes.queue->advance(2);
    phone->messages.clear();
    send(RemoteMessage::HealthRequest{true});
    fakes.queue->advance(1.5);
    EXPECT_EQ(phone->kinds(), (std::vector<std::string>{"health", "preview"}));
    fakes.queue->advance(1.5);
    EXPECT_EQ(phone->kinds().size(), 3u);

    send(RemoteMessage::HealthRequest{false});
    EXPECT_FALSE(host->healthRunning());
    phone->messages.clear();
    fakes.queue->advance(10);
    EXPECT_TRUE(phone->messages.empty());

    // The session's end stops it too.
    send(RemoteMessage::HealthRequest{true});
    EXPECT_TRUE(host->healthRunning());
    phone->connection->close("bye");
    fakes.queue->runPending();
    EXPECT_FALSE(host->healthRunning());
}

TEST_F(Messages, HealthRequestsMakeOneStillAtATimeAndNoneWhileThePhoneHasNotReadWhatWentBefore) {
    connect();
    fakes.preview = kelderin::Bytes(40'000, 0x5a);

    // Requests that arrive together while a still is being made ask for no second one.
    for (int i = 0; i < 5; ++i) phone->connection->send(RemoteMessage::HealthRequest{true});
    fakes.queue->runPending();
    EXPECT_EQ(fakes.previewsAsked.size(), 1u);
    EXPECT_EQ(phone->all<RemoteMessage::Preview>().size(), 1u);

    // The phone stops reading: what the host sends stays unsent, and a flood of requests makes stills only
    // until about 1 MiB waits.
    phone->hostLink->holdCompletions = true;
    for (int i = 0; i < 200; ++i) send(RemoteMessage::HealthRequest{true});
    const std::size_t previews = phone->all<RemoteMessage::Preview>().size();
    EXPECT_GT(previews, 1u);
    EXPECT_LE(previews, kelderin::PeerConnection::unsentBound / 40'000 + 2);
    EXPECT_EQ(fakes.previewsAsked.size(), previews);

    // Once it has read them, stills come again.
    phone->hostLink->releaseCompletions();
    fakes.queue->runPending();
    send(RemoteMessage::HealthRequest{true});
    EXPECT_EQ(phone->all<RemoteMessage::Preview>().size(), previews + 1);
}

// Each request read from a phone that reads nothing leaves its answer unsent: the host reads no further once the
// answers pass their mark, holds no more than that, and answers every request it held back once the phone reads.
TEST_F(Messages, APhoneThatRepeatsARequestAndReadsNothingIsReadNoFurtherUntilItReads) {
    // About 32 KiB an answer, so the mark is reached in a few hundred requests.
    const std::vector<std::string> longNames(400, std::string(80, 'n'));
    const std::pair<const char*, RemoteMessage> cases[] = {
        {"health", RemoteMessage::HealthRequest{true}},
        {"controls", RemoteMessage::ControlsRequest{}},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        phone.reset();
        host.reset();
        fakes.queue->advance(2);
        auto env = fakes.environment();
        env.readHealth = [&longNames] {
            kelderin::MacHealth health;
            health.topApps = longNames;
            return health;
        };
        fakes.namedControls->names = longNames;
        host = std::make_unique<dunmere::HostService>(env);
        host->start();
        connect(Permissions::control);  // without the screen: no stills beside the readings

        // The host's answers are counted as it writes them, one a request; the phone reads none of them.
        phone->hostLink->detach();
        phone->hostLink->holdCompletions = true;
        const std::size_t before = phone->hostLink->sent.size();
        // More than the link holds before it gives a peer up: without a mark its cap would end the phone.
        const std::size_t asked = kelderin::ByteLink::maxUnsent / (32 << 10) + 100;
        for (std::size_t i = 0; i < asked; ++i) phone->connection->send(request);
        fakes.queue->runPending();
        const std::size_t answered = phone->hostLink->sent.size() - before;
        const std::size_t unsent = phone->hostLink->unsent();
        EXPECT_FALSE(phone->hostLink->receiving()) << "the host still reads";
        EXPECT_LT(answered, asked);
        EXPECT_GT(unsent, kelderin::PeerConnection::readHighWater);
        // Past the mark come only the answers to requests read before it and not yet taken.
        const std::size_t untaken = kelderin::PeerConnection::heldHighWater / kelderin::PeerConnection::heldItemCost + 1;
        EXPECT_LE(unsent, kelderin::PeerConnection::readHighWater + untaken * (34 << 10)) << "answered " << answered;
        ASSERT_TRUE(host->authorized());

        // The phone reads: the host reads on and answers every request it held back.
        phone->hostLink->holdCompletions = false;
        phone->hostLink->releaseCompletions();
        fakes.queue->runPending();
        EXPECT_EQ(phone->hostLink->sent.size() - before, asked);
        EXPECT_TRUE(phone->hostLink->receiving());
        EXPECT_TRUE(host->authorized());
    }
}

TEST_F(Messages, NoPreviewWithoutScreenPermissionOrWhileStreaming) {
    connect(Permissions::control);
    send(RemoteMessage::HealthRequest{true});
    EXPECT_EQ(phone->kinds(), std::vector<std::string>{"health"});
    EXPECT_TRUE(fakes.previewsAsked.empty());
}

TEST_F(Messages, TheCurtainFollowsThePhoneAndTheShortcutAtTheComputer) {
    connect();
    send(RemoteMessage::StartStream{1280});
    ASSERT_EQ(fakes.streamers.made.size(), 1u);
    send(RemoteMessage::Curtain{true});
    EXPECT_TRUE(fakes.curtain->shown);
    EXPECT_EQ(count("Curtain on: this Mac's screen is black"), 1);
    // The capture is rebuilt, at the same width.
    ASSERT_EQ(fakes.streamers.made.size(), 2u);
    EXPECT_EQ(fakes.streamers.made[0]->stops, 1);
    EXPECT_EQ(fakes.streamers.made[1]->maxPixelWidth, 1280);

    phone->messages.clear();
    fakes.curtain->liftAtMac();
    fakes.queue->runPending();
    EXPECT_EQ(lastLine(), "Curtain ended at the Mac (\u2303\u2325\u2318 Esc)");
    EXPECT_EQ(phone->all<RemoteMessage::Curtain>(), std::vector{RemoteMessage::Curtain{false}});

    send(RemoteMessage::Curtain{true});
    phone->connection->close("bye");
    fakes.queue->runPending();
    EXPECT_FALSE(fakes.curtain->shown) << "the session's end takes the curtain down";
    EXPECT_GT(fakes.curtain->touches, 0);
}

TEST_F(Messages, FetchLogsOnlyWhatTheDeskTookOnAndWhyTheRestWasRefused) {
    connect();
    const auto home = fakes.home();
    std::ofstream(home / "notes.txt") << "hello";
    std::filesystem::create_directories(home / "Folder");
    send(RemoteMessage::FetchFile{(home / "notes.txt").string()});
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return count("Sent notes.txt to the iPhone (Find on Mac)") == 1;
    }));
    // The file is looked at off the main thread; its answer comes back there.
    const auto logged = [&](const std::string& line) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return lastLine() == line;
        });
    };
    send(RemoteMessage::FetchFile{(home / "Folder").string()});
    EXPECT_TRUE(logged("Didn't send Folder to the iPhone (Find on Mac): it is not a regular file"));
    send(RemoteMessage::FetchFile{"/etc/hostname"});
    EXPECT_TRUE(logged("Didn't send hostname to the iPhone (Find on Mac): it is outside the home folder"));
}

TEST_F(Messages, AFetchedFileWaitsForTheDeviceThatAskedAndNeverReachesAnother) {
    const auto home = fakes.home();
    std::ofstream(home / "tax.txt") << "private";
    std::ofstream(home / "late.txt") << "later";
    const auto offers = [](const testsupport::Phone& device) {
        std::vector<std::string> names;
        for (const auto& [channel, data] : device.channels)
            if (const auto manifest = kelderin::FileTransfer::decodeBody<kelderin::FileTransfer::Manifest>(data);
                channel == Channel::files && manifest)
                names.push_back(manifest->name);
        return names;
    };
    connect();
    const auto first = std::move(phone);
    first->send(RemoteMessage::FetchFile{(home / "tax.txt").string()});
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return count("Sent tax.txt to the iPhone (Find on Mac)") == 1;
    }));
    EXPECT_EQ(offers(*first), std::vector<std::string>{"tax.txt"});
    // The phone leaves before it takes the file, and before the desk has the next one ready.
    first->send(RemoteMessage::FetchFile{(home / "late.txt").string()});
    first->connection->close("bye");
    fakes.queue->runPending();
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return count("late.txt waits for the next connection of " + first->id() + " (Find on Mac)") == 1;
    }));
    EXPECT_EQ(count("Sent late.txt"), 0);

    connect();
    fakes.queue->runPending();
    EXPECT_TRUE(offers(*phone).empty()) << "another device's files channel carries none of the first one's files";
    EXPECT_EQ(std::count_if(phone->channels.begin(), phone->channels.end(),
                            [](const auto& item) { return item.first == Channel::files; }),
              0);
}

TEST_F(Messages, AFloodOfOneLineShowsAsThatLineWithACount) {
    connect();
    const InputEvent bad = InputEvent::Click{2, 0, InputEvent::Button::left, 1, 0};
    send(RemoteMessage::StartStream{1280});
    for (int i = 0; i < 200; ++i) {
        phone->connection->send(RemoteMessage::Input{bad});
        fakes.clock.advance(0.01);
    }
    fakes.queue->runPending();
    const std::string line = "Ignored malformed input from " + phone->id();
    EXPECT_EQ(lastLine(), line + " (\u00d7200)");
    EXPECT_GE(count("Session authorized for Pixel"), 1) << "older lines stay";
    // A second later the same line starts a new entry.
    fakes.clock.advance(1.5);
    send(RemoteMessage::Input{bad});
    EXPECT_EQ(lastLine(), line);
}

// Before: only identical lines in a row were folded, so distinct lines of one kind (a phone's route log, the
// names of controls it asks for) pushed the session's own lines out of the log, the journal and every recap.
TEST_F(Messages, EachKindOfLineAPhoneCanCauseIsAFewAMinuteThenOneMoreLine) {
    connect();
    const auto starting = [&](const std::string& prefix) {
        return std::count_if(host->log().begin(), host->log().end(), [&](const std::string& line) {
            return line.find("  " + prefix) != std::string::npos;
        });
    };
    for (int i = 0; i < 200; ++i) {
        send(RemoteMessage::RouteLog{"step " + std::to_string(i)});
        send(RemoteMessage::PressNamed{"Control " + std::to_string(i)});
    }
    EXPECT_EQ(starting("iPhone: step "), dunmere::LineBudget::perMinute);
    EXPECT_EQ(starting("No control named"), dunmere::LineBudget::perMinute);
    EXPECT_EQ(count(dunmere::LineBudget::moreText("route log")), 1);
    EXPECT_EQ(count(dunmere::LineBudget::moreText("named control")), 1);
    EXPECT_EQ(count("Session authorized for Pixel"), 1);

    // A minute on the kind has its lines again.
    fakes.queue->advance(dunmere::LineBudget::window);
    send(RemoteMessage::RouteLog{"later"});
    EXPECT_EQ(lastLine(), "iPhone: later");
}

// Before: the lines that record what left the computer or changed its screen shared the budget of the lines a
// phone causes, so a phone could do these things past it with no trace in the journal.
TEST_F(Messages, WhatLeftTheComputerOrChangedItsScreenAlwaysReachesTheJournal) {
    connect();
    for (int i = 0; i < 20; ++i) {
        send(RemoteMessage::Curtain{true});
        send(RemoteMessage::Curtain{false});
        host->onFile(fakes.folder / ("file" + std::to_string(i) + ".txt"), manifest("file.txt", 1));
    }
    // The same again and again is no change: those lines stay within the budget.
    for (int i = 0; i < 20; ++i) send(RemoteMessage::Curtain{false});
    const auto journaled = [&](const std::string& text) {
        const auto lines = dunmere::SessionJournal(fakes.folder / "state" / "Farlink").recent(1000);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with("  " + text); });
    };
    EXPECT_EQ(journaled("Curtain on: this Mac's screen is black"), 20);
    EXPECT_EQ(journaled("Curtain off"), 20);
    EXPECT_EQ(journaled("Saved file19.txt from the iPhone"), 1);
    EXPECT_EQ(journaled(dunmere::LineBudget::moreText("curtain")), 1);
    // The screen's log keeps its budget.
    EXPECT_EQ(count("Curtain off"), dunmere::LineBudget::perMinute / 2);
    EXPECT_EQ(count("from the iPhone"), dunmere::LineBudget::perMinute);
    EXPECT_EQ(count("Session authorized for Pixel"), 1);
}

// A phone that asks for a file again and again and takes none, under a real limit on descriptors: it gets a
// few offers, every later request is refused with the reason, no offer holds the file open, and the host can
// still open the file when the phone does take one.
TEST_F(Messages, APhoneThatAsksForFilesAndTakesNoneGetsAFewOffersHoldingNoDescriptors) {
    const auto home = fakes.home();
    const auto notes = home / "notes.txt";
    std::ofstream(notes) << "hello";
    connect();
    const auto descriptors = [](const std::filesystem::path& on = {}) {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (on.empty() || std::filesystem::read_symlink(entry.path(), error) == on) ++count;
        }
        return count;
    };
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int before = descriptors();
    struct rlimit tight = old;
    tight.rlim_cur = rlim_t(before + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &old); });

    constexpr int asked = 200;
    for (int i = 0; i < asked; ++i) phone->send(RemoteMessage::FetchFile{notes.string()});
    // Messages are handled in order: once the pong is back, every fetch has been taken on or refused.
    phone->send(RemoteMessage::Ping{7});
    std::vector<kelderin::UUID> offers;
    std::size_t seenChannels = 0;
    const auto look = [&] {
        fakes.queue->runPending();
        for (; seenChannels < phone->channels.size(); ++seenChannels) {
            const auto& [channel, data] = phone->channels[seenChannels];
            if (const auto offer = kelderin::FileTransfer::decodeBody<kelderin::FileTransfer::Manifest>(data);
                channel == Channel::files && offer && kelderin::FileTransfer::kindOf(data) == kelderin::FileTransfer::Kind::manifest)
                offers.push_back(offer->id);
        }
        return !phone->all<RemoteMessage::Pong>().empty() && offers.size() >= dunmere::HostService::maxUnansweredFetches;
    };
    ASSERT_TRUE(testsupport::waitFor(look)) << offers.size() << " offers";
    EXPECT_EQ(offers.size(), dunmere::HostService::maxUnansweredFetches);
    // The reason is the owner's to read (a burst of it as one line with a count).
    const std::string refused =
        std::string("Didn't send notes.txt to the iPhone (Find on Mac): ") + dunmere::HostService::unansweredFetchesText;
    EXPECT_TRUE(std::any_of(host->log().begin(), host->log().end(),
                            [&](const std::string& line) { return line.find(refused) != std::string::npos; }));
    EXPECT_EQ(descriptors(notes), 0) << "an offer nobody took holds the file open";
    EXPECT_LE(descriptors(), before + 4);

    // Taken after all: opened again, and its bytes go out.
    phone->connection->sendChannel(Channel::files, kelderin::FileTransfer::encodeMessage(
                                                       kelderin::FileTransfer::Kind::accept,
                                                       kelderin::FileTransfer::Accept{offers.front(), {}}));
    ASSERT_TRUE(testsupport::waitFor([&] {
        fakes.queue->runPending();
        return std::any_of(phone->channels.begin(), phone->channels.end(), [&](const auto& item) {
            const auto chunk = kelderin::FileTransfer::readChunk(item.second);
            return chunk && chunk->id == offers.front();
        });
    }));
}
