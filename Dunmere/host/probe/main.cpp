// ostrel-probe: prints what the host's probes read on this machine, to compare by hand with
// `ps -eo pcpu,comm --sort=-pcpu`, `ip -6 addr` and /sys/class/net/*/address.
//
//   ostrel-probe [health] [ipv6] [wake] [preview FILE [DISPLAY-ID]]   (no argument: health ipv6 wake)

#include "Dunmere/host/HealthReader.h"
#include "Dunmere/host/NetworkProbes.h"
#include "Dunmere/host/PowerProbes.h"
#include "Dunmere/host/QtScreenGrabber.h"
#include "Dunmere/host/ScreenPreview.h"
#include "Kelderin/base/Json.h"

#include <QGuiApplication>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

void printHealth() {
    dunmere::HealthReader reader;
    reader.read();
    // The processor and process figures cover the time since the previous reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto health = reader.read();
    std::printf("health %s\n", kelderin::Json::dump(health.toJson()).c_str());
    for (const auto& app : health.topApps) std::printf("  busy %s\n", app.c_str());
}

void printIPv6() {
    const auto address = dunmere::NetworkProbes::detectGlobalIPv6();
    std::printf("ipv6 %s\n", address ? address->c_str() : "none");
}

void printWake() {
    const auto wake = dunmere::PowerProbes::readWakeForNetwork();
    std::printf("wakeForNetwork %s\n", wake ? (*wake ? "true" : "false") : "none");
    const auto facts = dunmere::NetworkProbes::readWakeFacts();
    if (facts)
        std::printf("wakeFacts %s %s %s\n", facts->hardware.c_str(), facts->ip.c_str(), facts->broadcast.c_str());
    else
        std::printf("wakeFacts none\n");
}

int writePreview(const std::string& file, std::optional<std::uint32_t> displayID) {
    auto grabber = std::make_shared<dunmere::QtScreenGrabber>();
    for (const auto& display : grabber->displays())
        std::printf("display %u %dx%d\n", display.id, display.width, display.height);
    const auto main = kelderin::Queue::sharedMain();
    dunmere::ScreenPreview preview(grabber, main, main);
    int status = 1;
    preview.makePreview(displayID.value_or(0), [&](std::optional<kelderin::Bytes> jpeg) {
        if (!jpeg) {
            std::fprintf(stderr, "no preview\n");
        } else {
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                        static_cast<std::streamsize>(jpeg->size()));
            std::printf("preview %s %zu bytes\n", file.c_str(), jpeg->size());
            status = 0;
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) args = {"health", "ipv6", "wake"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "health") {
            printHealth();
        } else if (args[i] == "ipv6") {
            printIPv6();
        } else if (args[i] == "wake") {
            printWake();
        } else if (args[i] == "preview" && i + 1 < args.size()) {
            const std::string file = args[++i];
            std::optional<std::uint32_t> display;
            if (std::uint32_t id = 0; i + 1 < args.size()) {
                const std::string& text = args[i + 1];
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
                if (error == std::errc() && end == text.data() + text.size()) display = id, ++i;
            }
            QGuiApplication application(argc, argv);
            if (const int status = writePreview(file, display)) return status;
        } else {
            std::fprintf(stderr, "usage: ostrel-probe [health] [ipv6] [wake] [preview FILE [DISPLAY-ID]]\n");
            return 2;
        }
    }
    return 0;
}
