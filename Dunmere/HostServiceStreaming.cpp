// The screen stream, its timers and back-pressure, and the phone's input on its way to the injector.
#include "Dunmere/HostService.h"

#include "Kelderin/security/SessionPolicy.h"

#include <QPointer>

#include <algorithm>
#include <cstdio>

namespace dunmere {

using kelderin::InputEvent;
using kelderin::Permissions;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;

namespace {

// Kinds of log line a phone's requests cause (LineBudget).
constexpr const char* streamKind = "stream";
constexpr const char* inputKind = "input";

constexpr const char* screenRecordingText =
    "Screen capture is unavailable: Ostrel Host couldn't read this X display (it needs the MIT-SHM extension). "
    "Check the X server, then reopen the app.";
constexpr const char* waylandScreenText =
    "This desktop is not supported yet: Ostrel Host shows the screen of X11 sessions only, and this is a Wayland "
    "session. Log in with an X11 (Xorg) session, then reopen the app.";
constexpr const char* controlOffText =
    "Control is off: this X display doesn't offer the XTEST extension Ostrel Host needs to drive it.";
constexpr const char* waylandControlText =
    "This desktop is not supported yet: Ostrel Host controls X11 sessions only, and this is a Wayland session.";

std::int64_t millisecondsSince1970(const kelderin::Clock& clock) { return std::int64_t(clock.now() * 1000); }

const char* buttonName(InputEvent::Button button) {
    switch (button) {
    case InputEvent::Button::left: return "left";
    case InputEvent::Button::right: return "right";
    case InputEvent::Button::middle: return "middle";
    }
    return "left";
}

// The case name, and for the gestures with a phase, ".down", ".move" or ".up".
std::string kindText(const InputEvent& event) {
    std::string text(event.caseName());
    std::visit(
        [&](const auto& e) {
            if constexpr (requires { e.phase; }) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, InputEvent::DragHere>) {
                    static constexpr const char* phases[] = {"down", "move", "up"};
                    text += std::string(".") + phases[int(e.phase)];
                }
            }
        },
        event.value);
    return text;
}

}  // namespace

std::optional<HostService::Refusal> HostService::captureRefusal() const {
    if (env_.screenCaptureAllowed()) return std::nullopt;
    if (env_.waylandSession()) return Refusal{waylandScreenText, "Stream refused: Wayland desktops are not supported yet"};
    return Refusal{screenRecordingText, "Stream refused: no Screen Recording permission"};
}

std::optional<HostService::Refusal> HostService::controlRefusal() const {
    if (env_.controlAllowed()) return std::nullopt;
    if (env_.waylandSession()) return Refusal{waylandControlText, "Input refused: Wayland desktops are not supported yet"};
    return Refusal{controlOffText, "Input refused: no Accessibility permission"};
}

// MARK: Starting and stopping

void HostService::startStream(int maxPixelWidth, const Connection& connection) {
    if (streamer_) return streamer_->requestKeyframe();
    lastMaxPixelWidth_ = maxPixelWidth;
    if (const auto refusal = captureRefusal()) {
        connection->send(RemoteMessage::StreamError{refusal->message});
        return peerLog(streamKind, refusal->log);
    }
    auto streamer = env_.makeStreamer();
    streamer->maxFrameRate = streamFPS_;
    streamer->tenBit = streamTenBit_;

    // A fresh meter per stream: the old stream's callbacks keep the old one and never mix with this.
    const auto delay = std::make_shared<Delay>();
    delay_ = delay;
    const std::weak_ptr<PeerConnection> weak = connection;
    const kelderin::Clock* clock = env_.clock;
    streamer->canSend = [weak, delay, clock] { return canSendVideo(weak, *delay, *clock); };
    delayTimer_ = RepeatingTimer::start(*env_.mainQueue, pingInterval, [weak, delay, clock] {
        // Recorded before sending, so the answer can never arrive ahead of its record.
        const std::int64_t now = millisecondsSince1970(*clock);
        delay->with([&](kelderin::LinkDelay& d) { d.sent(now); });
        if (auto connection = weak.lock()) connection->send(RemoteMessage::Ping{std::uint64_t(now)});
    });
    const auto live = std::make_shared<std::atomic<bool>>(true);
    streamLive_ = live;
    streamer->onPacket = [weak, live](kelderin::VideoPacket packet) {
        if (!*live) return;
        if (auto connection = weak.lock()) connection->sendVideo(packet);
    };
    lastChrome_.reset();
    chromeTimer_ = RepeatingTimer::start(*env_.mainQueue, chromeInterval, [self = QPointer(this), weak] {
        if (auto connection = weak.lock(); self && connection) self->tickChrome(connection);
    });
    lastPointer_.reset();
    pointerTimer_ = RepeatingTimer::start(*env_.mainQueue, pointerInterval, [self = QPointer(this), weak] {
        if (auto connection = weak.lock(); self && connection) self->tickPointer(connection);
    });
    if (peerAllowed_.contains(Permissions::sound)) {
        streamer->onSound = [weak, live, wanted = soundWanted_](kelderin::MacSound::Frame frame) {
            if (!*live || !wanted->get()) return;
            if (auto connection = weak.lock()) connection->sendChannel(kelderin::Channel::audio, frame.encoded());
        };
    }
    // Callbacks name their stream by number: a later stream is never ended by its predecessor's last word.
    const std::uint64_t number = ++streamNumber_;
    streamer->onStopped = [self = QPointer(this), weak, number, queue = env_.mainQueue](std::string error) {
        queue->post([self, weak, number, error = std::move(error)] {
            if (!self || !self->streamer_ || self->streamNumber_ != number) return;
            if (auto connection = weak.lock()) connection->send(RemoteMessage::StreamError{error});
            self->log("Capture stopped: " + error);
            self->stopStream();
        });
    };
    streamer_ = std::move(streamer);
    publish(streaming_, true, &HostService::streamingChanged);
    updateKeepAwake();
    env_.mainQueue->post([self = QPointer(this), weak, number, display = selectedDisplay_, maxPixelWidth] {
        if (!self || !self->streamer_ || self->streamNumber_ != number) return;
        self->streamer_->start(display, maxPixelWidth, [self, weak, number](StreamerApi::StartOutcome outcome) {
            if (self) self->streamStartFinished(number, outcome, weak.lock());
        });
    });
}

void HostService::streamStartFinished(std::uint64_t number, const StreamerApi::StartOutcome& outcome,
                                      const Connection& connection) {
    const bool current = streamer_ && streamNumber_ == number;
    if (!outcome.started) {
        if (!current) return;
        if (connection) connection->send(RemoteMessage::StreamError{outcome.error});
        peerLog(streamKind, "Couldn't start capture: " + outcome.error);
        return stopStream();
    }
    // A streamer that is no longer current was stopped when it was dropped (stopping it ends the capture that
    // just started); nothing reaches the phone.
    if (!current) return;
    const auto& started = *outcome.started;
    env_.injector->displayID = started.displayID;
    if (connection) {
        connection->send(RemoteMessage::StreamStarted{started.width, started.height});
        connection->send(RemoteMessage::Displays{env_.listDisplays()});
    }
    peerLog(streamKind, "Streaming screen at " + std::to_string(started.width) + "\u00d7" + std::to_string(started.height));
}

void HostService::stopStream() {
    env_.injector->reset();
    publish(controlling_, false, &HostService::controllingChanged);
    if (auto timer = std::exchange(controlTimer_, nullptr)) timer->cancel();
    warnedNoAccessibility_ = false;
    inputDropsLogged_.clear();
    inputKindsLogged_.clear();
    clicksLogged_ = 0;
    for (auto* timer : {&delayTimer_, &chromeTimer_, &pointerTimer_})
        if (auto running = std::exchange(*timer, nullptr)) running->cancel();
    if (!streamer_) return;
    if (auto live = std::exchange(streamLive_, nullptr)) *live = false;
    auto streamer = std::exchange(streamer_, nullptr);
    streamer->stop();
    publish(streaming_, false, &HostService::streamingChanged);
    updateKeepAwake();
    peerLog(streamKind, "Screen streaming stopped");
}

void HostService::restartStream(const Connection& connection) {
    stopStream();
    startStream(lastMaxPixelWidth_, connection);
}

bool HostService::canSendVideo(const std::weak_ptr<PeerConnection>& connection, Delay& delay,
                               const kelderin::Clock& clock) {
    const auto peer = connection.lock();
    if (!peer || peer->videoBacklog() > maxVideoBacklog) return false;
    const std::int64_t now = millisecondsSince1970(clock);
    if (delay.with([&](kelderin::LinkDelay& d) { return !d.isSlow(now); })) return true;
    // The pings tell of the path a round trip late, and a ping interval later still once the path has drained:
    // where the connection measures its own path and finds what waits on it short again, the picture goes on
    // without waiting for the next answer.
    const auto timing = peer->timing();
    if (!timing || timing->deliveryRate <= 0) return false;
    const double waiting = timing->queueDelay() + double(peer->unsent()) / timing->deliveryRate;
    return waiting * 1000 < double(kelderin::LinkDelay::slowMargin);
}

// MARK: Chrome and pointer

void HostService::tickChrome(const Connection& connection) {
    const std::uint32_t display = selectedDisplay_.value_or(env_.injector->displayID);
    auto chrome = env_.chromeReader->read(display);
    if (!chrome || chrome == lastChrome_) return;
    lastChrome_ = chrome;
    connection->send(RemoteMessage::ScreenChrome{*chrome});
}

void HostService::tickPointer(const Connection& connection) {
    const auto location = env_.pointerLocation();
    if (!location) return;
    const auto bounds = env_.displayBounds(selectedDisplay_);
    if (!bounds || bounds->width <= 0 || bounds->height <= 0) return;
    if (lastPointer_ && lastPointer_->x == location->x && lastPointer_->y == location->y) return;
    lastPointer_ = location;
    connection->send(RemoteMessage::PointerAt{std::clamp((location->x - bounds->minX()) / bounds->width, 0.0, 1.0),
                                              std::clamp((location->y - bounds->minY()) / bounds->height, 0.0, 1.0),
                                              bounds->width, bounds->height});
}

// MARK: Input

void HostService::handleInput(const InputEvent& event, const Connection& connection) {
    env_.curtain->touch();
    switch (kelderin::SessionPolicy::inputVerdict(event, streaming_)) {
    case kelderin::SessionPolicy::InputVerdict::ignoreNotStreaming:
        return ignoreInput("screen not streaming");
    case kelderin::SessionPolicy::InputVerdict::ignoreMalformed:
        return peerLog(inputKind, "Ignored malformed input from " + connection->peerDeviceID().value_or("?"));
    case kelderin::SessionPolicy::InputVerdict::perform:
        break;
    }
    if (const auto refusal = controlRefusal()) {
        if (std::exchange(warnedNoAccessibility_, true)) return;
        connection->send(RemoteMessage::StreamError{refusal->message});
        return peerLog(inputKind, refusal->log);
    }
    const std::weak_ptr<PeerConnection> weak = connection;
    auto& injector = *env_.injector;
    injector.onAssisted = [weak](double x, double y) {
        if (auto connection = weak.lock()) connection->send(RemoteMessage::ClickLanded{x, y});
    };
    injector.onOpenKeyboard = [weak, injector = std::weak_ptr(env_.injector)] {
        const auto connection = weak.lock();
        if (!connection) return;
        connection->send(RemoteMessage::OpenKeyboard{});
        RemoteMessage::FieldText field;
        if (const auto live = injector.lock()) {
            auto prefill = live->assist().typingPrefill();
            if (prefill.kind == kelderin::TypingPrefill::Result::Kind::load) field.text = std::move(prefill.text);
            else field.note = std::move(prefill.text);
        }
        connection->send(std::move(field));
    };
    injector.onSelectingText = [weak](bool on) {
        if (auto connection = weak.lock()) connection->send(RemoteMessage::SelectingText{on});
    };
    injector.onEdge = [weak](kelderin::ScreenEdge side, double along) {
        if (auto connection = weak.lock()) connection->send(RemoteMessage::PointerEdge{side, along});
    };
    const bool performed = injector.handle(event);
    logInput(event, performed);
    publish(controlling_, true, &HostService::controllingChanged);
    if (auto timer = std::exchange(controlTimer_, nullptr)) timer->cancel();
    controlTimer_ = env_.mainQueue->postAfter(controllingSeconds, [self = QPointer(this)] {
        if (!self) return;
        self->controlTimer_.reset();
        self->publish(self->controlling_, false, &HostService::controllingChanged);
    });
}

void HostService::logInput(const InputEvent& event, bool performed) {
    const char* refused = performed ? "" : " \u2014 refused";
    if (const auto* click = std::get_if<InputEvent::Click>(&event.value); click && clicksLogged_ < loggedClicks) {
        ++clicksLogged_;
        const auto bounds = env_.displayBounds(env_.injector->displayID).value_or(kelderin::Rect{});
        char line[256];
        std::snprintf(line, sizeof line, "Tap: %s click \u00d7%lld at %.0f,%.0f on display %u (%.0f\u00d7%.0f)%s",
                      buttonName(click->button), static_cast<long long>(click->count),
                      click->x * bounds.width + bounds.minX(), click->y * bounds.height + bounds.minY(),
                      unsigned(env_.injector->displayID), bounds.width, bounds.height, refused);
        return peerLog("tap", line);
    }
    const std::string kind = kindText(event);
    if (!performed) return peerLog(inputKind, "Input: " + kind + refused);
    if (inputKindsLogged_.insert(kind).second) peerLog(inputKind, "Input: " + kind);
}

void HostService::ignoreInput(const std::string& reason) {
    if (inputDropsLogged_.insert(reason).second) peerLog(inputKind, "Input ignored: " + reason);
}

}  // namespace dunmere
