#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/LinkTexts.h"

#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/Channel.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <limits>

namespace dunmere {

std::optional<std::uint32_t> ClientService::rememberedDisplay() const {
    const std::optional<double> stored = env_.defaults->number(displayKey());
    if (!stored || !std::isfinite(*stored) || *stored < 0 || *stored > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*stored);
}

void ClientService::selectDisplay(std::uint32_t id) {
    if (!authorized() || !peer) return;
    if (currentDisplayID() == id) return;
    currentDisplayID = id;
    env_.defaults->set(displayKey(), static_cast<std::int64_t>(id));
    renderer_->reset();
    peer->send(kelderin::RemoteMessage::SelectDisplay{id});
}

bool ClientService::isLightStream() const {
    if (streamQuality_() == 2) return true;
    if (streamQuality_() != 0) return false;
    if (!onWiFi) return true;
    return connectionRoute() && kelderin::RouteKind::fromTitle(*connectionRoute()) == kelderin::RouteKind::relay;
}

void ClientService::resetStreamIfIdle(bool wasReconnecting) {
    if (!wasReconnecting || reconnecting() || streaming() || resumeStreamOnReconnect) return;
    streamSize = std::nullopt;
    renderer_->reset();
    heldStill = std::nullopt;
    awaitingFirstFrame = false;
}

void ClientService::stopStreamLocally(bool keepStill) {
    sound_->stop();
    streaming = false;
    if (!keepStill) streamSize = std::nullopt;
    curtainOn = false;
    if (statsTimer) statsTimer->cancel();
    statsTimer = nullptr;
    fps = 0;
    megabitsPerSecond = 0;
    if (keepStill) {
        heldStill = lastKeyframe ? renderer_->snapshot(*lastKeyframe) : std::nullopt;
        awaitingFirstFrame = true;
        renderer_->flush();
    } else {
        renderer_->reset();
        heldStill = std::nullopt;
        awaitingFirstFrame = false;
    }
    lastKeyframe = std::nullopt;
}

std::int64_t ClientService::mainScreenPixelWidth() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return widthWithoutScreen;
    return static_cast<std::int64_t>(screen->geometry().width() * screen->devicePixelRatio());
}

void ClientService::startStream() {
    if (!authorized() || !peer || streaming()) return;
    streamError = std::nullopt;
    streaming = true;
    renderer_->reset();
    peer->sendChannel(kelderin::Channel::audio, kelderin::MacSound::Frame::want(soundOn()).encoded());
    const bool light = isLightStream();
    const std::int64_t frameRate = light || !smoothMotion() ? 30 : 60;
    peer->send({kelderin::RemoteMessage::StreamPrefs{frameRate, smoothMotion() && !light}});
    const std::int64_t width = mainScreenPixelWidth();
    renderer_->setAskedWidth(width);
    peer->send({kelderin::RemoteMessage::StartStream{width}});
    if (statsTimer) statsTimer->cancel();
    scheduleStatsTick();
}

void ClientService::scheduleStatsTick() {
    statsTimer = env_.mainQueue->postAfter(1.0, [weak = QPointer<ClientService>(this)] {
        if (!weak) return;
        weak->statsTick();
        weak->scheduleStatsTick();
    });
}

void ClientService::statsTick() {
    fps = framesThisSecond;
    megabitsPerSecond = static_cast<double>(bytesThisSecond) * 8.0 / 1'000'000.0;
    framesThisSecond = 0;
    bytesThisSecond = 0;
}

void ClientService::handleVideo(const kelderin::VideoPacket& packet) {
    if (!streaming()) return;
    if (packet.isKeyframe) lastKeyframe = packet;
    ++framesThisSecond;
    bytesThisSecond += static_cast<std::int64_t>(packet.data.size());
    if (awaitingFirstFrame() && packet.isKeyframe) awaitingFirstFrame = false;
    if (onVideoPacket) onVideoPacket(packet);
    if (renderer_->enqueue(packet)) return;
    const double now = env_.clock->monotonic();
    if (lastKeyframeRequestMonotonic && now - *lastKeyframeRequestMonotonic <= 1.0) return;
    lastKeyframeRequestMonotonic = now;
    lastKeyframeRequest = kelderin::Date::now(*env_.clock);
    if (peer) peer->send({kelderin::RemoteMessage::RequestKeyframe{}});
}

std::optional<kelderin::LinkReport> ClientService::linkReport() const {
    if (!authorized() || !connectionRoute()) return std::nullopt;
    // Silence on the monotonic clock, as the keep-alive measures it: a wall clock set back or forward says
    // nothing about the link. No answer yet: none.
    const std::int64_t silence = lastPongMs == 0 ? 0 : std::max<std::int64_t>(0, silentFor());
    const auto& connected = connectedMac();
    const bool macInSight = connected && std::any_of(macs().begin(), macs().end(),
                                                     [&](const FoundMac& mac) { return mac.name == *connected; });
    return kelderin::LinkReport::make(
        LinkTexts::linkMethod(*connectionRoute()), roundTripMs(),
        streaming() ? std::optional<std::int64_t>(fps()) : std::nullopt, onWiFi, macInSight, routeFailures(),
        silence);
}

std::optional<double> ClientService::linkQuality() const {
    const auto report = linkReport();
    if (!report || !roundTripMs()) return std::nullopt;
    return LinkTexts::linkQuality(report->method, *roundTripMs());
}

bool ClientService::isOnWiFiRoute() const {
    return authorized() && connectionRoute() &&
           kelderin::RouteKind::fromTitle(*connectionRoute()) == kelderin::RouteKind::wifi;
}

}  // namespace dunmere
