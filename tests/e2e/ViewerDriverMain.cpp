// ostrel-viewer-driver: a viewer of the real client service on this X display, run by tests/e2e/viewer_host.sh.
// It shows the other computer's picture in the viewer's screen view, full window, and writes every video packet
// it receives to an Annex-B file (--dump) that other decoders can read.
//
// Commands, one per line on standard input:
//   pair <link>             pairs with the Mac that made the link, as pasting it into the viewer does
//   connect <route>         dials the first paired Mac (auto, wifi or relay), unless signed in, and opens its screen
//   route <wifi|relay>      switches the live session to another route
//   send-clipboard          sends this computer's clipboard to the Mac, as the toolbar's button does
//   stop-dump               stops writing the dump and writes how many frames it holds to <dump>.count
//   end                     ends the session as closing the window does
//   close                   ends the session as closing the window does, then quits
// Standard output: one JSON object per line with what the viewer shows, written whenever it changes.
#include "Dunmere/ClientService.h"
#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/MacViewer/VideoRenderer.h"
#include "Kelderin/base/Json.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

using dunmere::ClientService;
using Value = kelderin::Json::Value;

std::string stateName(kelderin::ConnectionState state) {
    switch (state) {
    case kelderin::ConnectionState::idle: return "idle";
    case kelderin::ConnectionState::discovering: return "discovering";
    case kelderin::ConnectionState::connecting: return "connecting";
    case kelderin::ConnectionState::handshaking: return "handshaking";
    case kelderin::ConnectionState::connected: return "connected";
    case kelderin::ConnectionState::disconnected: return "disconnected";
    case kelderin::ConnectionState::failed: return "failed";
    }
    return "unknown";
}

template <typename T>
Value orNull(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

Value snapshot(const ClientService& service) {
    Value paired = Value::array();
    for (const auto& mac : service.paired())
        paired.push_back({{"name", mac.name()}, {"linkKey", mac.linkKey.has_value() && !mac.linkKey->empty()}});
    Value macs = Value::array();
    for (const auto& mac : service.macs()) macs.push_back(mac.name);
    Value size = nullptr;
    if (const auto& streamSize = service.streamSize())
        size = {{"width", streamSize->width}, {"height", streamSize->height}};
    return {
        {"deviceID", service.deviceID()},
        {"state", stateName(service.state())},
        {"authorized", service.authorized()},
        {"pairingWith", orNull(service.pairingWith())},
        {"verificationCode", orNull(service.verificationCode())},
        {"paired", paired},
        {"macs", macs},
        {"connectedMac", orNull(service.connectedMac())},
        {"route", orNull(service.connectionRoute())},
        {"routeNote", orNull(service.routeNote())},
        {"problem", service.problem() ? Value(service.problem()->text) : Value(nullptr)},
        {"reconnecting", service.reconnecting()},
        {"streaming", service.streaming()},
        {"streamSize", size},
        {"fps", service.fps()},
        {"clipboardNotice", orNull(service.clipboardNotice())},
    };
}

// Appends each packet as an Annex-B access unit; keyframes carry their parameter sets in front.
class AnnexBDump {
public:
    explicit AnnexBDump(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool isOpen() const { return out_.is_open(); }
    void write(const kelderin::VideoPacket& packet) {
        // A decoder can start only at a keyframe.
        if (!started_ && !packet.isKeyframe) return;
        const auto unit =
            dunmere::VideoRenderer::makeSampleBuffer(packet.data, packet.isKeyframe ? &packet.parameterSets : nullptr);
        if (!unit) return;
        started_ = true;
        ++frames_;
        out_.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
        out_.flush();
    }
    int frames() const { return frames_; }

private:
    std::ofstream out_;
    bool started_ = false;
    int frames_ = 0;
};

std::optional<ClientService::Route> routeNamed(const std::string& name) {
    if (name == "auto") return ClientService::Route::automatic;
    if (name == "wifi") return ClientService::Route::wifi;
    if (name == "relay") return ClientService::Route::relay;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ostrel Viewer Driver");
    std::string dumpPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--dump") dumpPath = argv[++i];
    std::optional<AnnexBDump> dump;
    if (!dumpPath.empty()) {
        dump.emplace(dumpPath);
        if (!dump->isOpen()) {
            std::fprintf(stderr, "can't write %s\n", dumpPath.c_str());
            return 2;
        }
    }

    ClientService service(dunmere::ClientEnvironment::system());
    dunmere::MacScreenWidget screen(service.renderer().layer);
    screen.setWindowTitle("Ostrel Viewer");
    screen.onEvent = [&service](const kelderin::InputEvent& event) { service.sendInput(event); };
    if (dump) service.onVideoPacket = [&dump](const kelderin::VideoPacket& packet) { dump->write(packet); };

    std::string lastLine;
    const auto report = [&] {
        screen.streamSize = service.streamSize();
        std::string line = snapshot(service).dump();
        if (line == lastLine) return;
        lastLine = line;
        std::cout << line << std::endl;
    };
    QObject::connect(&service, &ClientService::changed, &screen, report);
    // The picture repaints as frames arrive.
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, &screen, [&screen] { screen.update(); });
    repaint.start(30);

    service.loadIdentity();
    service.startBrowsing();
    // The whole screen, so the picture's centre is the screen's.
    screen.showFullScreen();
    report();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    const auto command = [&](const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "pair") {
            service.pair(rest);
        } else if (verb == "connect" && routeNamed(rest) && !service.paired().empty()) {
            // The session of a fresh pairing is signed in already: it only opens the screen.
            if (service.authorized()) service.startStream();
            else service.connect(service.paired().front(), *routeNamed(rest), true);
        } else if (verb == "route" && routeNamed(rest)) {
            service.switchRoute(*routeNamed(rest));
        } else if (verb == "send-clipboard") {
            service.sendClipboard();
        } else if (verb == "stop-dump" && dump) {
            service.onVideoPacket = nullptr;
            std::ofstream(dumpPath + ".count") << dump->frames() << "\n";
        } else if (verb == "end" || verb == "close") {
            // What closing the window does: no redial, and the Mac hears why.
            service.userEnded = true;
            service.stopTrying();
            if (service.peer) service.peer->close(ClientService::endedReason);
            // The bye is written before the process goes.
            if (verb == "close") QTimer::singleShot(1500, &application, &QApplication::quit);
        } else {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty()) command(line);
        }
    });
    return application.exec();
}
