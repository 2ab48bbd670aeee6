#pragma once

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/security/KeyStore.h"
#include "Platform/Audio/SoundDecoding.h"
#include "Platform/Audio/SoundOutput.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Notifications/Notifier.h"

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

    // The sound player's output device and its decoders.
    std::function<std::unique_ptr<platform::SoundOutput>()> makeSoundOutput;
    platform::SoundDecoderFactory makeSoundDecoder;

    // The notices that carry an agent's questions, shared by every window of the process.
    std::shared_ptr<platform::AskNotifier> asks;
    // The application group's folder with the shared outbox; nothing: the settings above stand in.
    std::optional<std::filesystem::path> groupContainer;

    // Wall and monotonic time, and the main thread's queue (timers included).
    kelderin::Clock* clock = nullptr;
    std::shared_ptr<kelderin::Queue> mainQueue;

    // The machine's own: the standard settings file, the keyring, XDG_DOCUMENTS_DIR, the default sound output
    // with libavcodec's decoder, the system clock and the Qt main thread.
    static ClientEnvironment system();
};

}  // namespace dunmere
