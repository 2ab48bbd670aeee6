#pragma once

#include "Dunmere/HostEnvironment.h"
#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/FileSearch.h"
#include "Dunmere/capture/FakeChromeReader.h"
#include "Dunmere/capture/FakeInjector.h"
#include "Dunmere/capture/FakeNamedControls.h"
#include "Dunmere/capture/FakeStreamer.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/PortMapping/FakePortMapper.h"
#include "Platform/Power/FakePowerAssertions.h"
#include "Platform/Workspace/FakeWorkspace.h"

#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dunmere {

// Every collaborator of the host service as a fake, with time on a manual queue: what the host's tests and
// the interface's tests build a HostService from. The folders live under `folder`.
struct FakeHostEnvironment {
    explicit FakeHostEnvironment(std::filesystem::path folder) : folder(std::move(folder)) {}

    // A keyring item that lives as long as this environment; while its account is in `failingAccounts`
    // (asked at every call, so a test can lock the keyring midway) it throws.
    class Item final : public kelderin::KeyStore {
    public:
        Item(std::shared_ptr<kelderin::MemoryKeyStore> store, std::function<bool()> fails)
            : store_(std::move(store)), fails_(std::move(fails)) {}
        std::optional<kelderin::Bytes> load() override {
            if (fails_()) throw std::runtime_error("The keyring is locked");
            return store_->load();
        }
        void save(kelderin::ByteView blob) override {
            if (fails_()) throw std::runtime_error("The keyring is locked");
            store_->save(blob);
        }

    private:
        std::shared_ptr<kelderin::MemoryKeyStore> store_;
        std::function<bool()> fails_;
    };

    std::shared_ptr<kelderin::MemoryKeyStore> item(const std::string& account) {
        auto& slot = keys[account];
        if (!slot) slot = std::make_shared<kelderin::MemoryKeyStore>();
        return slot;
    }

    HostEnvironment environment() {
        HostEnvironment env;
        env.defaults = defaults;
        env.keyStore = [this](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
            return std::make_unique<Item>(item(account), [this, account] { return failingAccounts.count(account) > 0; });
        };
        env.downloadsFolder = folder / "Downloads";
        env.journalFolder = folder / "state" / "Farlink";
        env.clock = &clock;
        env.mainQueue = queue;
        env.peerQueue = [this] { return queue; };
        env.clipboardQueue = queue;
        env.computerName = [this] { return computerName; };
        env.interfaceSubnets = [this] { return subnets; };
        env.publisher = publisher;
        env.power = power;
        env.notifier = notifier;
        env.makeStreamer = streamers.maker();
        env.listDisplays = streamers.lister();
        env.injector = injector;
        env.namedControls = namedControls;
        env.chromeReader = chromeReader;
        env.pasteboard = pasteboard;
        env.curtain = curtain;
        env.answerAgentWindow = [this](const std::string& project, bool allow) {
            agentAnswers.push_back({project, allow});
            return agentWindowFound;
        };
        env.agentEventsFile = folder / "data" / "ClaudeAlerts" / "events.jsonl";
        env.readWakeForNetwork = [this] { return wakeForNetwork; };
        env.detectGlobalIPv6 = [this] { return globalIPv6; };
        env.readWakeFacts = [this] { return wakeFacts; };
        env.remoteAccess = remoteAccess;
        env.portMapper = portMapper;
        env.dynamicDNS = dynamicDNS;
        env.screenCaptureAllowed = [this] { return screenAllowed; };
        env.controlAllowed = [this] { return controlAllowed; };
        env.waylandSession = [this] { return wayland; };
        env.pointerLocation = [this] { return pointer; };
        env.displayBounds = [this](std::optional<std::uint32_t> display) -> std::optional<kelderin::Rect> {
            boundsAsked.push_back(display);
            return bounds;
        };
        env.workspace = workspace;
        env.readHealth = [this] {
            kelderin::MacHealth health;
            health.uptimeHours = double(++healthReadings);
            return health;
        };
        env.makePreview = [this](std::optional<std::uint32_t> display,
                                 std::function<void(std::optional<kelderin::Bytes>)> done) {
            previewsAsked.push_back(display);
            queue->post([done = std::move(done), jpeg = preview] { done(jpeg); });
        };
        env.readMenuBar = [this] { return menus; };
        env.pressMenuPath = [this](const std::vector<std::string>& titles) {
            menusPressed.push_back(titles);
            return menuPresses;
        };
        env.fileSearch = std::make_shared<FileSearch>(home(), std::vector<std::filesystem::path>{}, *queue);
        env.terminal = terminal = std::make_shared<TerminalHost>(*queue);
        env.clipboardImageFolder = folder / "clipboard";
        return env;
    }

    std::filesystem::path folder;
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock, "main");
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::map<std::string, std::shared_ptr<kelderin::MemoryKeyStore>> keys;
    std::set<std::string> failingAccounts;
    std::string computerName = "Studio";
    std::vector<LocalAddress::Subnet> subnets;
    std::shared_ptr<platform::FakeServicePublisher> publisher = std::make_shared<platform::FakeServicePublisher>();
    std::shared_ptr<platform::FakePowerAssertions> power = std::make_shared<platform::FakePowerAssertions>();
    std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
    FakeStreamerFactory streamers;
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeNamedControls> namedControls = std::make_shared<FakeNamedControls>();
    std::shared_ptr<FakeChromeReader> chromeReader = std::make_shared<FakeChromeReader>();
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::shared_ptr<FakeCurtain> curtain = std::make_shared<FakeCurtain>();
    std::vector<std::pair<std::string, bool>> agentAnswers;
    bool agentWindowFound = true;
    std::optional<bool> wakeForNetwork;
    std::optional<std::string> globalIPv6;
    std::optional<NetworkProbes::WakeFacts> wakeFacts;
    std::shared_ptr<FakeRemoteAccess> remoteAccess = std::make_shared<FakeRemoteAccess>();
    std::shared_ptr<platform::FakePortMapper> portMapper = std::make_shared<platform::FakePortMapper>();
    std::shared_ptr<FakeDynamicDNS> dynamicDNS = std::make_shared<FakeDynamicDNS>();

    // The home folder the file search walks and fetches from (made on first use).
    std::filesystem::path home() const {
        std::filesystem::create_directories(folder / "home");
        return folder / "home";
    }
    bool screenAllowed = true;
    bool controlAllowed = true;
    bool wayland = false;
    std::optional<kelderin::Point> pointer;
    std::optional<kelderin::Rect> bounds = kelderin::Rect{0, 0, 1920, 1080};
    std::vector<std::optional<std::uint32_t>> boundsAsked;
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    int healthReadings = 0;  // each reading carries its number as its uptime
    std::optional<kelderin::Bytes> preview = kelderin::Bytes{0xff, 0xd8, 0xff, 0xd9};
    std::vector<std::optional<std::uint32_t>> previewsAsked;
    std::optional<MenuBar::Menus> menus = MenuBar::Menus{};  // none: the walk ran out of time
    std::shared_ptr<TerminalHost> terminal;  // the newest environment's
    bool menuPresses = true;
    std::vector<std::vector<std::string>> menusPressed;
};

}  // namespace dunmere
