#include "Dunmere/host/SystemHostEnvironment.h"

#include "Dunmere/ClaudeAlertRelay.h"
#include "Dunmere/ClickAssist.h"
#include "Dunmere/ClipboardWatcher.h"
#include "Dunmere/Curtain.h"
#include "Dunmere/InputInjector.h"
#include "Dunmere/ScreenStreamer.h"
#include "Dunmere/capture/AccessibilityThread.h"
#include "Dunmere/capture/ChromeReader.h"
#include "Dunmere/capture/NamedControls.h"
#include "Dunmere/capture/NoClickAssist.h"
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Capture/X11Capturer.h"

#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/AgentWindows.h"
#include "Dunmere/host/ComputerName.h"
#include "Dunmere/host/FileSearch.h"
#include "Dunmere/host/HealthReader.h"
#include "Dunmere/host/MenuBar.h"
#include "Dunmere/host/QtScreenGrabber.h"
#include "Dunmere/host/ScreenPreview.h"
#include "Platform/Events/ControlPermission.h"
#include "Platform/Workspace/Session.h"
#include "Platform/Events/XTestConnection.h"
#include "Platform/Workspace/DesktopWorkspace.h"
#include "Dunmere/host/DuckDNSUpdater.h"
#include "Dunmere/host/NetworkProbes.h"
#include "Dunmere/host/PowerProbes.h"
#include "Dunmere/host/RemoteAccess.h"
#include "Dunmere/host/SessionJournal.h"
#include "Kelderin/routes/Relay.h"
#include "Platform/Defaults/FileDefaults.h"
#include "Platform/Keychain/KeychainKeyStore.h"
#include "Platform/Pasteboard/QtPasteboard.h"
#include "Platform/PortMapping/PortMapper.h"

#include <QStandardPaths>

#include <chrono>
#include <mutex>

namespace dunmere {

namespace {

// The rectangle of a RandR monitor by its id, in pixels.
std::optional<kelderin::Rect> monitorBounds(std::uint32_t displayID) {
    platform::X11Capturer capturer;
    for (const platform::Monitor& monitor : capturer.monitors()) {
        if (monitor.id == displayID) return kelderin::Rect{double(monitor.x), double(monitor.y),
                                                           double(monitor.width), double(monitor.height)};
    }
    return std::nullopt;
}

// The monitors' rectangles, read again at most every two seconds: the pointer timer asks 30 times a second.
class MonitorCache {
public:
    std::optional<kelderin::Rect> bounds(std::optional<std::uint32_t> displayID) {
        const auto now = std::chrono::steady_clock::now();
        if (monitors_.empty() || now - readAt_ > std::chrono::seconds(2)) {
            monitors_ = platform::X11Capturer().monitors();
            readAt_ = now;
        }
        for (const platform::Monitor& monitor : monitors_) {
            if (displayID ? monitor.id == *displayID : monitor.isMain)
                return kelderin::Rect{double(monitor.x), double(monitor.y), double(monitor.width), double(monitor.height)};
        }
        return std::nullopt;
    }

private:
    std::vector<platform::Monitor> monitors_;
    std::chrono::steady_clock::time_point readAt_;
};

// The desktop's accessibility for the click assist and the walk threads. Without it the click assist does
// nothing and named controls and menus answer as when nothing is found; the reason is logged once.
std::unique_ptr<platform::Accessibility> connectAccessibility() {
    std::string problem;
    auto accessibility = platform::AtspiAccessibility::connect(&problem);
    if (!accessibility) {
        static std::once_flag logged;
        std::call_once(logged, [&] {
            qWarning("No accessibility, so controls and menus by name find nothing: %s", problem.c_str());
        });
    }
    return accessibility;
}

// Reads no panels: for a desktop whose windows cannot be read.
class NoChromeReader final : public ChromeReaderApi {
public:
    std::optional<kelderin::ScreenChrome> read(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

void useDesktop(HostEnvironment& env, std::function<std::optional<kelderin::Rect>()> ownTrayIcon) {
    env.makeStreamer = [] { return std::make_unique<ScreenStreamer>(); };
    env.listDisplays = [] { return ScreenStreamer::displays(); };
    // The click assist outlives the injector that uses it.
    std::shared_ptr<ClickAssistApi> assist;
    if (auto accessibility = connectAccessibility()) {
        assist = ClickAssist::make(std::move(accessibility), *env.mainQueue, connectAccessibility);
    } else {
        assist = std::make_shared<NoClickAssist>();
    }
    env.injector = std::shared_ptr<InjectorApi>(new InputInjector(*assist), [assist](InjectorApi* injector) {
        delete injector;
    });
    env.namedControls = std::make_shared<NamedControls>(connectAccessibility);
    std::shared_ptr<ChromeReaderApi> chrome = ChromeReader::x11(monitorBounds, std::move(ownTrayIcon));
    env.chromeReader = chrome ? chrome : std::make_shared<NoChromeReader>();
    auto menus = std::make_shared<MenuBar>(connectAccessibility);
    env.readMenuBar = [menus] { return menus->readMenuBar(); };
    env.pressMenuPath = [menus](const std::vector<std::string>& titles) { return menus->pressMenuPath(titles); };
    env.screenCaptureAllowed = [] { return platform::screenCaptureAllowed(); };
    env.controlAllowed = [] { return platform::hasControlPermission(); };
    // One connection for the pointer, asked 30 times a second while streaming.
    std::shared_ptr<platform::XTestConnection> pointer = platform::XTestConnection::open();
    env.pointerLocation = [pointer]() -> std::optional<kelderin::Point> {
        if (!pointer) return std::nullopt;
        return pointer->pointer();
    };
    auto monitors = std::make_shared<MonitorCache>();
    env.displayBounds = [monitors](std::optional<std::uint32_t> display) { return monitors->bounds(display); };
    auto preview = std::make_shared<ScreenPreview>(std::make_shared<QtScreenGrabber>(),
                                                   std::make_shared<kelderin::SerialQueue>("preview"), env.mainQueue);
    env.makePreview = [preview](std::optional<std::uint32_t> display,
                                std::function<void(std::optional<kelderin::Bytes>)> done) {
        preview->makePreview(display.value_or(0), std::move(done));
    };
    env.curtain = std::make_shared<Curtain>(*env.mainQueue, *env.clock);
    auto agentWindows = std::make_shared<AgentWindows>(env.injector, *env.mainQueue);
    env.answerAgentWindow = [agentWindows](const std::string& project, bool allow) {
        return agentWindows->answer(project, allow);
    };
}

HostEnvironment systemHostEnvironment() {
    HostEnvironment env;
    env.defaults = platform::FileDefaults::standard();
    env.keyStore = [](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
        return std::make_unique<platform::KeychainKeyStore>(std::string(platform::KeychainKeyStore::farlinkService),
                                                            account);
    };
    // There always is a Downloads location (Qt falls back to the home folder).
    env.downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    env.journalFolder = SessionJournal::defaultFolder();
    env.clock = &kelderin::Clock::system();
    env.mainQueue = kelderin::Queue::sharedMain();
    env.computerName = computerName;
    env.interfaceSubnets = LocalAddress::interfaceSubnets;
    env.publisher = std::make_shared<platform::AvahiPublisher>(env.mainQueue);
    env.power = std::make_shared<platform::LinuxPowerAssertions>();
    env.notifier = std::make_shared<platform::DBusNotifier>();
    env.pasteboard = std::make_shared<platform::QtPasteboard>();
    env.readWakeForNetwork = [] { return PowerProbes::readWakeForNetwork(); };
    env.detectGlobalIPv6 = [] { return NetworkProbes::detectGlobalIPv6(); };
    env.readWakeFacts = [] { return NetworkProbes::readWakeFacts(); };
    env.curtain = std::make_shared<NoCurtain>();
    // Without a desktop (useDesktop sets the real ones) the screen can be neither read nor driven.
    env.screenCaptureAllowed = [] { return false; };
    env.controlAllowed = [] { return false; };
    env.waylandSession = [] { return platform::waylandSession(); };
    env.pointerLocation = [] { return std::optional<kelderin::Point>(); };
    env.displayBounds = [](std::optional<std::uint32_t>) { return std::optional<kelderin::Rect>(); };
    env.makePreview = [](std::optional<std::uint32_t>, std::function<void(std::optional<kelderin::Bytes>)> done) {
        done(std::nullopt);
    };
    env.readMenuBar = [] { return std::optional<MenuBar::Menus>(MenuBar::Menus{}); };
    env.pressMenuPath = [](const std::vector<std::string>&) { return false; };
    env.workspace = std::make_shared<platform::DesktopWorkspace>();
    auto health = std::make_shared<HealthReader>();
    env.readHealth = [health] { return health->read(); };
    env.fileSearch = std::make_shared<FileSearch>(FileSearch::homeFolder());
    env.terminal = std::make_shared<TerminalHost>();
    env.clipboardImageFolder = ClipboardWatcher::defaultImageFolder();
    env.answerAgentWindow = [](const std::string&, bool) { return false; };
    env.agentEventsFile = ClaudeAlertRelay::defaultEventsFile();
    // Where the relay runs is the deployment's choice: the "relayBaseURL" setting, empty by default.
    env.remoteAccess = std::make_shared<RemoteAccess>(
        env.defaults->string(relayBaseURLKey).value_or(std::string(kelderin::Relay::defaultBaseURL)), env.mainQueue,
        *env.clock);
    env.portMapper = std::make_shared<platform::PortMapper>();
    env.dynamicDNS = std::make_shared<DuckDNSUpdater>();
    return env;
}

}  // namespace dunmere
