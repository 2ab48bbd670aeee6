#pragma once

#include "Kelderin/base/Queue.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace dunmere {

// Keeps the desktop clipboard and the peer's in step while a session is authorized: once a second it looks for
// a new copy and sends new text as a clipboard message or a new image as a PNG file; what the peer sends is put
// on the clipboard without being sent back. Used on the main thread; a new copy is read on a queue of its own,
// since its owner is another program that may answer late or never: a read that takes longer than readTimeout
// sends nothing, and one read at a time is made.
class ClipboardWatcher {
public:
    static constexpr double interval = 1.0;
    static constexpr std::size_t maxImageBytes = 20'971'520;
    static constexpr std::chrono::milliseconds readTimeout{1500};

    // imageFolder: where images to send are written, private to the user (made 0700 on first use). readQueue:
    // where the clipboard is read; none: a serial queue of the watcher's own. The pasteboard outlives the
    // watcher.
    ClipboardWatcher(platform::Pasteboard& pasteboard, kelderin::Queue& queue,
                     std::filesystem::path imageFolder = defaultImageFolder(),
                     std::shared_ptr<kelderin::Queue> readQueue = nullptr);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    // Sends clipboard text to the peer.
    std::function<void(const std::string&)> send;
    // Sends a clipboard-image file to the peer; the host calls imageDone once its transfer has ended.
    std::function<void(const std::filesystem::path&)> sendImage;

    // Takes the current clipboard as seen (it is not sent) and polls every second.
    void start();
    void tick();
    // Stops polling, forgets the last text and deletes every image written for sending.
    void stop();
    bool isRunning() const { return static_cast<bool>(timer_); }
    // A read of the clipboard has not come back yet.
    bool reading() const { return reading_; }

    // The peer's text, put on the clipboard so the next poll does not send it back.
    void writeString(const std::string& text);
    // The peer's clipboard image: put on the clipboard when readable; the file is deleted either way.
    void writeImage(const std::filesystem::path& file);
    // The transfer of an image written for sending has ended: delete it.
    void imageDone(const std::filesystem::path& file);

    // $XDG_RUNTIME_DIR/ostrel-clipboard, else a folder of this user's in the temporary folder.
    static std::filesystem::path defaultImageFolder();

private:
    void schedule();
    void handle(const std::optional<platform::Pasteboard::Copy>& copy);
    std::optional<std::filesystem::path> writeImageToSend(const kelderin::Bytes& png);

    platform::Pasteboard& pasteboard_;
    kelderin::Queue& queue_;
    std::filesystem::path imageFolder_;
    std::shared_ptr<kelderin::QueueTimer> timer_;
    std::int64_t changeCount_;
    std::optional<std::string> lastSeen_;
    std::set<std::filesystem::path> images_;
    bool reading_ = false;
    int session_ = 0;  // raised by every stop
    // Reads finish (within their time-out) before the watcher is gone: the queue is let go of first.
    std::shared_ptr<kelderin::Queue> readQueue_;
    // The poll's timers hold this weakly: one that fires after the watcher is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dunmere
