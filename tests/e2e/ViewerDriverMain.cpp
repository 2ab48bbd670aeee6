// ostrel-viewer-driver: the real viewer window on this X display, run by tests/e2e/viewer_host.sh. The script
// drives the window itself with xdotool and AT-SPI; this program adds what a test needs beside it: it writes
// every video packet the window receives to an Annex-B file (--dump) that other decoders can read, reports what
// the window's service shows, and takes a few commands for what has no control of its own in the window.
// Connecting, sending the clipboard and ending the session are the window's own controls, which the script
// presses itself.
//
// Commands, one per line on standard input:
//   route <wifi|relay>      switches the live session to another route
//   stop-dump               stops writing the dump and writes how many frames it holds to <dump>.count
//   close                   closes the window; the process quits a moment after the window closes
// Standard output: one JSON object per line with what the viewer shows, written whenever it changes, with the
// centre of the picture on this screen.
#include "Dunmere/ClientService.h"
#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/MacViewer/ViewerWindow.h"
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

    dunmere::ViewerWindow window(dunmere::ClientEnvironment::system());
    ClientService& service = window.client();
    if (dump) service.onVideoPacket = [&dump](const kelderin::VideoPacket& packet) { dump->write(packet); };
    // Quits once the window is closed and its bye is out.
    QApplication::setQuitOnLastWindowClosed(false);

    std::string lastLine;
    const auto report = [&] {
        Value line = snapshot(service);
        if (const auto* screen = window.findChild<dunmere::MacScreenWidget*>(); screen && screen->isVisible()) {
            const QPoint centre = screen->mapToGlobal(screen->videoRect().center().toPoint());
            line["pictureCentre"] = {centre.x(), centre.y()};
        }
        std::string text = line.dump();
        if (text == lastLine) return;
        lastLine = text;
        std::cout << text << std::endl;
    };
    // After the window has re-rendered, so the picture's place is the new one.
    QObject::connect(&service, &ClientService::changed, &window, report, Qt::QueuedConnection);
    QTimer poll;
    bool shown = false;
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        report();
        // Closed however (a key, the window manager, "close"): the bye is written before the process goes.
        if (shown && !window.isVisible()) {
            poll.stop();
            QTimer::singleShot(1500, &application, &QApplication::quit);
        }
        shown = window.isVisible();
    });
    poll.start(250);

    window.resize(1000, 700);
    window.move(0, 0);
    window.show();
    report();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    const auto command = [&](const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "route" && routeNamed(rest)) {
            service.switchRoute(*routeNamed(rest));
        } else if (verb == "stop-dump" && dump) {
            service.onVideoPacket = nullptr;
            std::ofstream(dumpPath + ".count") << dump->frames() << "\n";
        } else if (verb == "close") {
            window.close();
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
