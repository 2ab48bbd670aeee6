#include "Dunmere/ClipboardWatcher.h"

#include "Kelderin/channels/ClipboardSync.h"
#include "Platform/Files/PrivateFolder.h"

#include <unistd.h>

namespace dunmere {

namespace fs = std::filesystem;

ClipboardWatcher::ClipboardWatcher(platform::Pasteboard& pasteboard, kelderin::Queue& queue, fs::path imageFolder)
    : pasteboard_(pasteboard),
      queue_(queue),
      imageFolder_(std::move(imageFolder)),
      changeCount_(pasteboard.changeCount()) {}

ClipboardWatcher::~ClipboardWatcher() {
    if (timer_) timer_->cancel();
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
    if (timer_) timer_->cancel();
    timer_.reset();
    lastSeen_.reset();
    for (const fs::path& image : images_) ::unlink(image.c_str());
    images_.clear();
}

void ClipboardWatcher::tick() {
    const std::int64_t count = pasteboard_.changeCount();
    if (count == changeCount_) return;
    // From here the change is handled, whatever becomes of it: a skipped or failed copy is not tried again.
    changeCount_ = count;
    if (pasteboard_.isConcealed()) return;

    std::optional<std::string> text = pasteboard_.text();
    if (!text) {
        const std::optional<kelderin::Bytes> png = pasteboard_.imagePNG();
        if (!png || png->size() > maxImageBytes) return;
        const std::optional<fs::path> file = writeImageToSend(*png);
        if (file && sendImage) sendImage(*file);
        return;
    }
    if (!kelderin::ClipboardSync::shouldSend(*text, lastSeen_)) return;
    lastSeen_ = *text;
    if (send) send(*text);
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
