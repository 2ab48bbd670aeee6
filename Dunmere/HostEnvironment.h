#pragma once

#include "Dunmere/capture/ChromeReaderApi.h"
#include "Dunmere/capture/InjectorApi.h"
#include "Dunmere/capture/NamedControlsApi.h"
#include "Dunmere/capture/StreamerApi.h"
#include "Dunmere/CurtainApi.h"
#include "Dunmere/host/MenuBar.h"
#include "Dunmere/host/LocalAddress.h"
#include "Dunmere/host/NetworkProbes.h"
#include "Dunmere/host/RemoteAccessApi.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Geometry.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/security/KeyStore.h"
#include "Platform/Bonjour/ServicePublisher.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Notifications/Notifier.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/PortMapping/PortMapperApi.h"
#include "Platform/Power/PowerAssertions.h"
#include "Platform/Workspace/Workspace.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

class FileSearch;
class TerminalHost;

// Everything the host service works with that is not its own: the Linux implementations in the app, fakes in
// tests. Every member must be set; HostService checks none of them for null.
struct HostEnvironment {
    // Settings of the standard suite (shared with the viewer and the window).
    std::shared_ptr<platform::Defaults> defaults;
    // A keyring item of the farlink service by account ("device-identity-v2", "paired-iphones", …).
    std::function<std::unique_ptr<kelderin::KeyStore>(const std::string& account)> keyStore;
    // Received files go to <downloadsFolder>/Ostrel.
    std::filesystem::path downloadsFolder;
    // Where the session journal lives.
    std::filesystem::path journalFolder;

    // Wall and monotonic time, and the main thread's queue (timers included).
    kelderin::Clock* clock = nullptr;
    std::shared_ptr<kelderin::Queue> mainQueue;
    // The queue each peer connection works on; unset: a serial queue of its own per connection.
    std::function<std::shared_ptr<kelderin::Queue>()> peerQueue;
    // Where the clipboard watcher reads the desktop's clipboard; unset: a serial queue of the watcher's own.
    std::shared_ptr<kelderin::Queue> clipboardQueue;

    // The computer's name as the user gave it (before any cut to the DNS-SD limit).
    std::function<std::string()> computerName;
    // The subnets of the local interfaces, asked at each incoming connection.
    std::function<std::vector<LocalAddress::Subnet>()> interfaceSubnets;
    std::shared_ptr<platform::ServicePublisher> publisher;
    std::shared_ptr<platform::PowerAssertions> power;
    std::shared_ptr<platform::Notifier> notifier;

    // Screen capture and input.
    MakeStreamer makeStreamer;
    ListDisplays listDisplays;
    std::shared_ptr<InjectorApi> injector;  // its assist() is the click assist
    std::shared_ptr<NamedControlsApi> namedControls;
    std::shared_ptr<ChromeReaderApi> chromeReader;
    // The clipboard; its change count when the host is built is the baseline, so nothing copied before the
    // host started is ever sent.
    std::shared_ptr<platform::Pasteboard> pasteboard;
    // The screen curtain, and the window action that answers an agent's question.
    std::shared_ptr<CurtainApi> curtain;
    AnswerAgentWindow answerAgentWindow;
    // The events file a coding agent appends to, relayed while "claudeAlerts" is on (empty: none).
    std::filesystem::path agentEventsFile;

    // Probes: whether the machine wakes for network access (none: unknown), and its global IPv6 address.
    std::function<std::optional<bool>()> readWakeForNetwork;
    std::function<std::optional<std::string>()> detectGlobalIPv6;
    // The hardware, IPv4 and broadcast addresses a Wake-on-LAN packet needs (none: not known).
    std::function<std::optional<NetworkProbes::WakeFacts>()> readWakeFacts;

    // Remote access and the parts it drives.
    std::shared_ptr<RemoteAccessApi> remoteAccess;
    std::shared_ptr<platform::PortMapperApi> portMapper;
    std::shared_ptr<DynamicDNSApi> dynamicDNS;

    // Whether this session lets the host read the screen, and drive its input (asked at each stream start and
    // at each input); on a Wayland session neither, and the phone is told this desktop is not supported yet.
    std::function<bool()> screenCaptureAllowed;
    std::function<bool()> controlAllowed;
    std::function<bool()> waylandSession;
    // Where the pointer is, in global pixels (none: unknown), and a display's bounds in pixels (none: the main
    // display).
    std::function<std::optional<kelderin::Point>()> pointerLocation;
    std::function<std::optional<kelderin::Rect>(std::optional<std::uint32_t>)> displayBounds;
    // Web links the phone opens go to the desktop's default application.
    std::shared_ptr<platform::Workspace> workspace;
    // A health reading (kernel files only, so quick), and the preview still of a display (none: the main one),
    // made off the main thread; done runs on the main queue, with none when there is no picture.
    std::function<kelderin::MacHealth()> readHealth;
    std::function<void(std::optional<std::uint32_t>, std::function<void(std::optional<kelderin::Bytes>)>)> makePreview;
    // The frontmost application's menus, and pressing a command by its titles (both wait a bounded time).
    std::function<std::optional<MenuBar::Menus>()> readMenuBar;
    std::function<bool(const std::vector<std::string>&)> pressMenuPath;
    // The owner's files the phone may find and fetch, and the shells it may open.
    std::shared_ptr<FileSearch> fileSearch;
    std::shared_ptr<TerminalHost> terminal;
    // Where clipboard images to send are written (private to the user).
    std::filesystem::path clipboardImageFolder;
};

}  // namespace dunmere
