#pragma once

#include "Dunmere/MacViewer/ViewerRecords.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/link/ByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/KeyStore.h"
#include "Platform/Audio/SoundDecoding.h"
#include "Platform/Audio/SoundOutput.h"
#include "Platform/Bonjour/ServiceBrowser.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Notifications/Notifier.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dunmere {

// Everything a viewer service works with that is not its own: the Linux implementations in the app, fakes in
// tests. Every member must be set; ClientService checks none of them for null.
struct ClientEnvironment {
    // Settings of the standard suite (shared with the host and the window).
    std::shared_ptr<platform::Defaults> defaults;
    // A keyring item of the farlink service by account ("device-identity-v2", "paired-macs", …).
    std::function<std::unique_ptr<kelderin::KeyStore>(const std::string& account)> keyStore;
    // Received files go to <documentsFolder>/From Mac.
    std::filesystem::path documentsFolder;
    // Where clipboard images wait while they are sent: a folder only this user can enter.
    std::filesystem::path scratchFolder;
    // The clipboard (main thread only).
    std::shared_ptr<platform::Pasteboard> pasteboard;

    // The sound player's output device and its decoders.
    std::function<std::unique_ptr<platform::SoundOutput>()> makeSoundOutput;
    platform::SoundDecoderFactory makeSoundDecoder;

    // Plain notices (the Mac's alerts), and those that carry an agent's questions, shared by every window of
    // the process.
    std::shared_ptr<platform::Notifier> notices;
    std::shared_ptr<platform::AskNotifier> asks;
    // The application group's folder with the shared outbox; nothing: the settings above stand in.
    std::optional<std::filesystem::path> groupContainer;

    // Wall and monotonic time, and the main thread's queue (timers included).
    kelderin::Clock* clock = nullptr;
    std::shared_ptr<kelderin::Queue> mainQueue;

    // The byte link of one dial target, not started yet: a resolving TCP link for a local service, TCP for a
    // host and port, a WebSocket for a URL.
    std::function<std::shared_ptr<kelderin::ByteLink>(const viewer::Endpoint&)> makeLink;
    // A local-network browser reporting on the main queue.
    std::function<std::unique_ptr<platform::ServiceBrowser>()> makeBrowser;
    // This computer's name as a Mac is told it when pairing.
    std::function<std::string()> deviceName;
    // Where dialled connections work and report; left empty: their own queue, the Qt main thread and the
    // system clock.
    kelderin::PeerConnection::Environment peerEnvironment;

    // The machine's own: the standard settings file, the keyring, XDG_DOCUMENTS_DIR, the default sound output
    // with libavcodec's decoder, the system clock and the Qt main thread, Avahi for the local network, and the
    // host name (the pretty one of systemd-hostnamed when set).
    static ClientEnvironment system();
    // The machine's dialing: a resolving TCP link through Avahi, TCP, or a WebSocket.
    static std::shared_ptr<kelderin::ByteLink> systemLink(const viewer::Endpoint& endpoint);
    // An Avahi browser on the Qt main thread.
    static std::unique_ptr<platform::ServiceBrowser> systemBrowser();
};

}  // namespace dunmere
