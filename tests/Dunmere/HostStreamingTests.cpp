#include "HostSessionFixture.h"

#include "Kelderin/channels/MacSound.h"


using dunmere::HostService;
using dunmere::StreamerApi;
using kelderin::Channel;
using kelderin::InputEvent;
using kelderin::Permissions;
using kelderin::RemoteMessage;
using testsupport::HostSession;

namespace {

struct Streaming : HostSession {
    // Starts a stream and lets its capture start at 1280×720 on display 7.
    dunmere::FakeStreamer::Record& startStream(Permissions permissions = Permissions::standard) {
        connect(permissions);
        send(RemoteMessage::StartStream{1280});
        auto& record = *fakes.streamers.made.back();
        record.finishStart(StreamerApi::StartOutcome{StreamerApi::Started{1280, 720, 7}, {}});
        fakes.queue->runPending();
        return record;
    }
    void input(InputEvent event) { send(RemoteMessage::Input{std::move(event)}); }
    static InputEvent click(double x = 0.5, double y = 0.5) { return InputEvent::Click{x, y, InputEvent::Button::left, 1, 0}; }
};

}  // namespace

TEST_F(Streaming, AStreamStartsInOrderAndASecondStartOnlyAsksForAKeyframe) {
    fakes.streamers.displays = {kelderin::DisplayInfo{7, "Built-in", 1280, 720, true}};
    connect();
    send(RemoteMessage::StreamPrefs{60, true});
    send(RemoteMessage::SelectDisplay{7});
    send(RemoteMessage::StartStream{1280});
    ASSERT_EQ(fakes.streamers.made.size(), 1u);
    auto& record = *fakes.streamers.made[0];
    EXPECT_EQ(record.maxFrameRate, 60);
    EXPECT_TRUE(record.tenBit);
    EXPECT_EQ(record.display, 7u);
    EXPECT_EQ(record.maxPixelWidth, 1280);
    EXPECT_TRUE(host->streaming());

    record.finishStart(StreamerApi::StartOutcome{StreamerApi::Started{1280, 720, 7}, {}});
    fakes.queue->runPending();
    EXPECT_EQ(fakes.injector->displayID, 7u);
    EXPECT_EQ(phone->kinds(), (std::vector<std::string>{"streamStarted", "displays"}));
    EXPECT_EQ(phone->messages[0], RemoteMessage(RemoteMessage::StreamStarted{1280, 720}));
    EXPECT_EQ(phone->messages[1], RemoteMessage(RemoteMessage::Displays{fakes.streamers.displays}));
    EXPECT_EQ(lastLine(), "Streaming screen at 1280\u00d7720");

    send(RemoteMessage::StartStream{640});
    EXPECT_EQ(fakes.streamers.made.size(), 1u);
    EXPECT_EQ(record.keyframes, 1);
    EXPECT_EQ(host->lastMaxPixelWidth(), 1280);

    send(RemoteMessage::ShowCursor{false});
    EXPECT_EQ(record.cursorVisible, false);
    send(RemoteMessage::RequestKeyframe{});
    EXPECT_EQ(record.keyframes, 2);

    send(RemoteMessage::StopStream{});
    EXPECT_FALSE(host->streaming());
    EXPECT_EQ(record.stops, 1);
    EXPECT_EQ(lastLine(), "Screen streaming stopped");
}

TEST_F(Streaming, WithoutCapturePermissionThePhoneIsToldWhyAndNoStreamerIsMade) {
    struct Case {
        bool wayland;
        std::string message, logged;
    };
    for (const auto& c : {Case{false,
                               "Screen capture is unavailable: Ostrel Host couldn't read this X display (it needs the "
                               "MIT-SHM extension). Check the X server, then reopen the app.",
                               "Stream refused: no Screen Recording permission"},
                          Case{true,
                               "This desktop is not supported yet: Ostrel Host shows the screen of X11 sessions only, "
                               "and this is a Wayland session. Log in with an X11 (Xorg) session, then reopen the app.",
                               "Stream refused: Wayland desktops are not supported yet"}}) {
        fakes.screenAllowed = false;
        fakes.wayland = c.wayland;
        connect();
        send(RemoteMessage::StartStream{800});
        EXPECT_EQ(phone->messages, std::vector{RemoteMessage(RemoteMessage::StreamError{c.message})});
        EXPECT_EQ(lastLine(), c.logged);
        EXPECT_TRUE(fakes.streamers.made.empty());
        EXPECT_EQ(host->lastMaxPixelWidth(), 800);
        phone->connection->close("bye");
        fakes.queue->runPending();
    }
}

TEST_F(Streaming, AFailedStartOrACaptureThatStopsEndsTheStreamAndTellsThePhone) {
    connect();
    send(RemoteMessage::StartStream{1280});
    fakes.streamers.made[0]->finishStart(StreamerApi::StartOutcome{std::nullopt, "No display to capture"});
    fakes.queue->runPending();
    EXPECT_EQ(phone->messages, std::vector{RemoteMessage(RemoteMessage::StreamError{"No display to capture"})});
    EXPECT_EQ(count("Couldn't start capture: No display to capture"), 1);
    EXPECT_FALSE(host->streaming());

    phone->messages.clear();
    send(RemoteMessage::StartStream{1280});
    auto& second = *fakes.streamers.made[1];
    second.finishStart(StreamerApi::StartOutcome{StreamerApi::Started{1280, 720, 1}, {}});
    fakes.queue->runPending();
    second.onStopped("The display went away");
    fakes.queue->runPending();
    EXPECT_EQ(phone->all<RemoteMessage::StreamError>(), std::vector{RemoteMessage::StreamError{"The display went away"}});
    EXPECT_EQ(count("Capture stopped: The display went away"), 1);
    EXPECT_FALSE(host->streaming());
    // A stopped stream's late word ends nothing else.
    send(RemoteMessage::StartStream{1280});
    second.onStopped("late");
    fakes.queue->runPending();
    EXPECT_TRUE(host->streaming());
}

TEST_F(Streaming, AStreamStoppedWhileItsCaptureStartsSendsNothingOnceStarted) {
    connect();
    send(RemoteMessage::StartStream{1280});
    auto& record = *fakes.streamers.made[0];
    send(RemoteMessage::StopStream{});
    record.finishStart(StreamerApi::StartOutcome{StreamerApi::Started{1280, 720, 1}, {}});
    fakes.queue->runPending();
    EXPECT_EQ(record.stops, 1);
    EXPECT_TRUE(phone->messages.empty());
    EXPECT_EQ(count("Streaming screen at"), 0);
}

TEST_F(Streaming, WhatTheEncoderAndSoundHandOverAfterTheStreamStoppedStaysOnTheMac) {
    auto& record = startStream();
    kelderin::VideoPacket packet;
    packet.isKeyframe = true;
    packet.data = {0, 0, 0, 1, 0x65};
    record.onPacket(packet);
    fakes.queue->runPending();
    ASSERT_EQ(phone->video.size(), 1u);
    send(RemoteMessage::StopStream{});
    record.onPacket(packet);
    record.onSound(kelderin::MacSound::Frame::packet({1, 2, 3}));
    fakes.queue->runPending();
    EXPECT_EQ(phone->video.size(), 1u);
    EXPECT_TRUE(phone->channels.empty());
}

TEST_F(Streaming, StoppingWithoutAStreamLogsNothingButForgetsTheInputLog) {
    connect();
    input(click());
    input(click());
    EXPECT_EQ(count("Input ignored: screen not streaming"), 1);
    const auto lines = host->log().size();
    send(RemoteMessage::StopStream{});
    EXPECT_EQ(host->log().size(), lines);
    EXPECT_FALSE(host->streaming());
    fakes.clock.advance(2);
    input(click());
    EXPECT_EQ(count("Input ignored: screen not streaming"), 2);
}

TEST_F(Streaming, PingsCarryTheirSendTimeAndBackPressureHoldsFramesBack) {
    auto& record = startStream();
    ASSERT_TRUE(record.canSend);
    EXPECT_TRUE(record.canSend());

    fakes.queue->advance(HostService::pingInterval);
    const auto pings = phone->all<RemoteMessage::Ping>();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].nonce, std::uint64_t(fakes.clock.now() * 1000));
    host->delay()->with([&](kelderin::LinkDelay& d) { EXPECT_EQ(d.waiting.size(), 1u); });

    // Unanswered pings make the link slow; the answer makes it fast again.
    fakes.queue->advance(2.5);
    EXPECT_FALSE(record.canSend());
    // A link that measures its own path lets the picture go on once what waits on the path is short again, before
    // the answer comes; not while it is long.
    const double lowest = 0.05, margin = double(kelderin::LinkDelay::slowMargin) / 1000;
    phone->hostLink->pathTiming = kelderin::LinkTiming{lowest + 2 * margin, lowest, 250'000};
    EXPECT_FALSE(record.canSend());
    phone->hostLink->pathTiming = kelderin::LinkTiming{lowest + margin / 2, lowest, 250'000};
    EXPECT_TRUE(record.canSend());
    phone->hostLink->pathTiming.reset();
    send(RemoteMessage::Pong{phone->all<RemoteMessage::Ping>().back().nonce});
    EXPECT_TRUE(record.canSend());

    // More than two frames still being written hold the next one back.
    phone->hostLink->holdCompletions = true;
    for (int i = 0; i < 3; ++i) record.onPacket(kelderin::VideoPacket{});
    EXPECT_FALSE(record.canSend());
    phone->hostLink->holdCompletions = false;
    phone->hostLink->releaseCompletions();
    fakes.queue->runPending();
    EXPECT_TRUE(record.canSend());

    // Gone with its connection.
    phone->connection->close("bye");
    fakes.queue->runPending();
    EXPECT_FALSE(record.canSend());
}

TEST_F(Streaming, PointerAndChromeAreSentOnlyWhenTheyChange) {
    auto& record = startStream();
    (void)record;
    phone->messages.clear();
    fakes.pointer = kelderin::Point{1920, 1080};
    fakes.chromeReader->chrome = kelderin::ScreenChrome{};
    fakes.queue->advance(1.0);
    auto pointers = phone->all<RemoteMessage::PointerAt>();
    ASSERT_EQ(pointers.size(), 1u) << "an unmoved pointer is sent once";
    EXPECT_EQ(pointers[0], (RemoteMessage::PointerAt{1.0, 1.0, 1920, 1080}));
    EXPECT_EQ(phone->all<RemoteMessage::ScreenChrome>().size(), 1u);

    fakes.pointer = kelderin::Point{-300, 2000};  // on another display: clamped
    fakes.queue->advance(1.0);
    pointers = phone->all<RemoteMessage::PointerAt>();
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[1], (RemoteMessage::PointerAt{0.0, 1.0, 1920, 1080}));
    EXPECT_EQ(phone->all<RemoteMessage::ScreenChrome>().size(), 1u);

    fakes.chromeReader->chrome->menuBarHeight = 0.03;
    fakes.bounds = kelderin::Rect{0, 0, 0, 0};  // no size: no pointer
    fakes.pointer = kelderin::Point{5, 5};
    fakes.queue->advance(1.0);
    EXPECT_EQ(phone->all<RemoteMessage::ScreenChrome>().size(), 2u);
    EXPECT_EQ(phone->all<RemoteMessage::PointerAt>().size(), 2u);

    send(RemoteMessage::StopStream{});
    phone->messages.clear();
    fakes.bounds = kelderin::Rect{0, 0, 100, 100};
    fakes.queue->advance(3.0);
    EXPECT_TRUE(phone->messages.empty()) << "the stream's timers stop with it";
}

TEST_F(Streaming, SoundGoesOutOnlyWithThePermissionAndWhileWanted) {
    auto& record = startStream(Permissions::standard);
    ASSERT_TRUE(record.onSound);
    const auto frame = kelderin::MacSound::Frame::packet({1, 2, 3});
    record.onSound(frame);
    fakes.queue->runPending();
    ASSERT_EQ(phone->channels.size(), 1u);
    EXPECT_EQ(phone->channels[0], std::pair(Channel(Channel::audio), frame.encoded()));
    phone->sendChannel(Channel::audio, kelderin::MacSound::Frame::want(false).encoded());
    record.onSound(frame);
    fakes.queue->runPending();
    EXPECT_EQ(phone->channels.size(), 1u);
    phone->connection->close("bye");
    fakes.queue->runPending();

    auto& silent = startStream(Permissions::screen | Permissions::control);
    EXPECT_FALSE(silent.onSound);
}

TEST_F(Streaming, InputIsFilteredCheckedAndPassedOnWithTheInjectorsAnswers) {
    connect();
    // Not streaming: a key passes, a click is ignored once.
    input(InputEvent::Key{36, {}});
    input(click());
    input(click());
    EXPECT_EQ(fakes.injector->events.size(), 1u);
    EXPECT_EQ(count("Input ignored: screen not streaming"), 1);
    EXPECT_TRUE(host->controlling());
    fakes.queue->advance(HostService::controllingSeconds);
    EXPECT_FALSE(host->controlling());
    phone->connection->close("bye");
    fakes.queue->runPending();

    startStream();
    phone->messages.clear();
    fakes.injector->clickAssist.prefill = kelderin::TypingPrefill::Result::load("draft");
    input(click());
    auto& injector = *fakes.injector;
    injector.onAssisted(0.25, 0.75);
    injector.onOpenKeyboard();
    injector.onSelectingText(true);
    injector.onEdge(kelderin::ScreenEdge::right, 0.5);
    fakes.queue->runPending();
    EXPECT_EQ(phone->kinds(), (std::vector<std::string>{"clickLanded", "openKeyboard", "fieldText", "selectingText",
                                                        "pointerEdge"}));
    EXPECT_EQ(phone->all<RemoteMessage::FieldText>(), (std::vector{RemoteMessage::FieldText{"draft", ""}}));
    EXPECT_EQ(phone->all<RemoteMessage::PointerEdge>(),
              (std::vector{RemoteMessage::PointerEdge{kelderin::ScreenEdge::right, 0.5}}));

    input(InputEvent::Click{2, 0, InputEvent::Button::left, 1, 0});
    EXPECT_EQ(lastLine(), "Ignored malformed input from " + phone->id());
}

TEST_F(Streaming, EightTapsAreLoggedThenEachKindOnceAndRefusalsEveryTime) {
    startStream();
    for (int i = 0; i < 10; ++i) input(click(0.5, 0.25));
    fakes.clock.advance(2);
    input(click(0.5, 0.25));
    // Eight tap lines, which, being the same within a second, show as one line with their count.
    EXPECT_EQ(count("Tap: left click \u00d71 at 960,270 on display 7 (1920\u00d71080) (\u00d78)"), 1);
    EXPECT_EQ(count("Input: click"), 1) << "the ninth click is logged once by its kind, later ones not at all";

    input(InputEvent::Pan{InputEvent::Phase::down, 0.5, 0.5, 0, 0});
    input(InputEvent::Pan{InputEvent::Phase::down, 0.5, 0.5, 0, 0});
    input(InputEvent::DragHere{InputEvent::Phase::move, 1, 1, 1});
    EXPECT_EQ(count("Input: pan.down"), 1);
    EXPECT_EQ(count("Input: dragHere"), 1);

    fakes.injector->performs = false;
    fakes.clock.advance(2);
    input(InputEvent::Text{"hi"});
    fakes.clock.advance(2);
    input(InputEvent::Text{"hi"});
    EXPECT_EQ(count("Input: text \u2014 refused"), 2);
}

TEST_F(Streaming, RefusedTapsSayRefusedAndNoControlIsWarnedOncePerStream) {
    fakes.injector->performs = false;
    startStream();
    input(click(0, 0));
    EXPECT_EQ(lastLine(), "Tap: left click \u00d71 at 0,0 on display 7 (1920\u00d71080) \u2014 refused");

    fakes.controlAllowed = false;
    phone->messages.clear();
    input(click());
    input(click());
    EXPECT_EQ(phone->messages, std::vector{RemoteMessage(RemoteMessage::StreamError{
                                   "Control is off: this X display doesn't offer the XTEST extension Ostrel Host "
                                   "needs to drive it."})});
    EXPECT_EQ(count("Input refused: no Accessibility permission"), 1);
    EXPECT_EQ(fakes.injector->events.size(), 1u);
}
