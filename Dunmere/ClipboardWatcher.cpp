#include "Dunmere/ClipboardWatcher.h"

#include "Kelderin/channels/ClipboardSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dunmere {

namespace fs = std::filesystem;

namespace {

// A folder only this user can enter: made 0700, or taken when it already is ours and not a link.
bool ensurePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    return (info.st_mode & 0077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

ClipboardWatcher::ClipboardWatcher(platform::Pasteboard& pasteboard, kelderin::Queue& queue, fs::path imageFolder)
    : pasteboard_(pasteboard),
      queue_(queue),
      imageFolder_(std::move(imageFolder)),
      changeCount_(pasteboard.changeCount()) {}

ClipboardWatcher::~ClipboardWatcher() {
    if (timer_) timer_->cancel();
    for (const fs::path& image : images_) ::unlink(image.c_str());
}

fs::path ClipboardWatcher::defaultImageFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return fs::path(runtime) / "ostrel-clipboard";
    }
    return fs::temp_directory_path() / ("ostrel-clipboard-" + std::to_string(::geteuid()));
}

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
    if (!ensurePrivateFolder(imageFolder_)) return std::nullopt;
    const fs::path file = imageFolder_ / kelderin::ClipboardSync::newImageName();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    std::size_t written = 0;
    while (written < png.size()) {
        const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (written != png.size()) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    images_.insert(file);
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
