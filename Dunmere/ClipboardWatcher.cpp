#include "Dunmere/ClipboardWatcher.h"

#include "Kelderin/channels/ClipboardSync.h"
#include "Platform/Files/PrivateFolder.h"

#include <unistd.h>

namespace dunmere {

namespace fs = std::filesystem;

ClipboardWatcher::ClipboardWatcher(platform::Pasteboard& pasteboard, kelderin::Queue& queue, fs::path imageFolder,
                                   std::shared_ptr<kelderin::Queue> readQueue)
    : pasteboard_(pasteboard),
      queue_(queue),
      imageFolder_(std::move(imageFolder)),
      changeCount_(pasteboard.changeCount()),
      readQueue_(readQueue ? std::move(readQueue) : std::make_shared<kelderin::SerialQueue>("ostrel.clipboard")) {}

ClipboardWatcher::~ClipboardWatcher() {
    if (timer_) timer_->cancel();
    // A serial queue of our own ends its thread here, after a read in progress has given up at the latest.
    readQueue_.reset();
    for (const fs::path& image : images_) ::unlink(image.c_str());
}

fs::path ClipboardWatcher::defaultImageFolder() { return platform::PrivateFolder::standard("ostrel-clipboard").path(); }

void ClipboardWatcher::start() {
    changeCount_ = pasteboard_.changeCount();
    if (timer_) timer_->cancel();
    schedule();
}

void ClipboardWatcher::schedule() {
    std::weak_ptr<bool> alive = alive_;
    timer_ = queue_.postAfter(interval, [this, alive] {
        if (!alive.lock()) return;
        tick();
        if (timer_) schedule();
    });
}

void ClipboardWatcher::stop() {
    ++session_;
    if (timer_) timer_->cancel();
    timer_.reset();
    lastSeen_.reset();
    for (const fs::path& image : images_) ::unlink(image.c_str());
    images_.clear();
}

void ClipboardWatcher::tick() {
    if (reading_) return;
    const std::int64_t count = pasteboard_.changeCount();
    if (count == changeCount_) return;
    // From here the change is handled, whatever becomes of it: a skipped, failed or late copy is not tried again.
    changeCount_ = count;
    reading_ = true;
    readQueue_->post([&pasteboard = pasteboard_, &queue = queue_, alive = std::weak_ptr<bool>(alive_), this,
                      session = session_] {
        auto copy = pasteboard.readCopy(readTimeout);
        queue.post([alive, this, session, copy = std::move(copy)] {
            if (!alive.lock()) return;
            reading_ = false;
            // A read begun before a stop sends nothing.
            if (session == session_) handle(copy);
        });
    });
}

void ClipboardWatcher::handle(const std::optional<platform::Pasteboard::Copy>& copy) {
    if (!copy || copy->concealed) return;
    if (!copy->text) {
        if (!copy->png || copy->png->size() > maxImageBytes) return;
        const std::optional<fs::path> file = writeImageToSend(*copy->png);
        if (file && sendImage) sendImage(*file);
        return;
    }
    if (!kelderin::ClipboardSync::shouldSend(*copy->text, lastSeen_)) return;
    lastSeen_ = *copy->text;
    if (send) send(*copy->text);
}

std::optional<fs::path> ClipboardWatcher::writeImageToSend(const kelderin::Bytes& png) {
    auto file = platform::PrivateFolder(imageFolder_).writeNew(kelderin::ClipboardSync::newImageName(), png);
    if (file) images_.insert(*file);
    return file;
}

void ClipboardWatcher::writeString(const std::string& text) {
    if (text.size() > kelderin::ClipboardSync::maxBytes) return;
    lastSeen_ = text;
    pasteboard_.writeText(text);
    changeCount_ = pasteboard_.changeCount();
}

void ClipboardWatcher::writeImage(const fs::path& file) {
    if (pasteboard_.writeImageFile(file)) changeCount_ = pasteboard_.changeCount();
    std::error_code ignored;
    fs::remove(file, ignored);
}

void ClipboardWatcher::imageDone(const fs::path& file) {
    if (images_.erase(file)) ::unlink(file.c_str());
}

}  // namespace dunmere
