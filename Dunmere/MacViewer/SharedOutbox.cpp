#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Platform/Defaults/FileDefaults.h"

#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dunmere {

namespace {

// Holds an exclusive flock for its life; without a lock file it holds nothing and the change still runs.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::optional<std::filesystem::path> SharedOutbox::appGroupContainer() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return std::nullopt;
    const auto folder = std::filesystem::path(data.toStdString()) / "ostrel" / groupIdentifier;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) return std::nullopt;
    ::chmod(folder.c_str(), 0700);
    return folder;
}

SharedOutbox::SharedOutbox(std::optional<std::filesystem::path> container,
                           std::shared_ptr<platform::Defaults> fallback)
    : container_(std::move(container)), fallback_(std::move(fallback)) {}

SharedOutbox SharedOutbox::system(std::shared_ptr<platform::Defaults> standard) {
    return SharedOutbox(appGroupContainer(), std::move(standard));
}

void SharedOutbox::withDefaults(const std::function<void(platform::Defaults&)>& change) {
    if (!container_) {
        change(*fallback_);
        return;
    }
    const FileLock lock(*container_ / lockName);
    // Read inside the lock: what another program wrote a moment ago is part of this change.
    platform::FileDefaults shared(defaultsSuite, *container_);
    change(shared);
}

std::vector<SharedOutbox::Item> SharedOutbox::drain() {
    std::vector<std::map<std::string, std::string>> entries;
    withDefaults([&](platform::Defaults& defaults) {
        if (const auto stored = defaults.array(outboxKey)) {
            for (const auto& element : *stored) {
                if (!element.is_object()) {
                    entries.clear();
                    break;
                }
                std::map<std::string, std::string> entry;
                bool texts = true;
                for (const auto& [key, member] : element.items()) {
                    if (!member.is_string()) {
                        texts = false;
                        break;
                    }
                    entry.emplace(key, member.get<std::string>());
                }
                if (!texts) {
                    entries.clear();
                    break;
                }
                entries.push_back(std::move(entry));
            }
        }
        defaults.remove(outboxKey);
    });
    std::vector<Item> items;
    for (const auto& entry : entries)
        if (auto item = itemOf(entry)) items.push_back(std::move(*item));
    return items;
}

std::optional<SharedOutbox::Item> SharedOutbox::itemOf(const std::map<std::string, std::string>& entry) const {
    if (const auto url = entry.find("url"); url != entry.end()) return Item{Item::Kind::url, url->second, {}};
    if (const auto text = entry.find("text"); text != entry.end()) return Item{Item::Kind::text, text->second, {}};
    const auto file = entry.find("file");
    if (file == entry.end() || !container_) return std::nullopt;
    const std::string& name = file->second;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const auto folder = *container_ / folderName;
    const auto path = folder / name;
    // A link in the outbox must not hand the Mac a file from elsewhere: what it resolves to stays in the folder.
    std::error_code error;
    const auto resolvedFolder = std::filesystem::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error || resolved.parent_path() != resolvedFolder) return std::nullopt;
    return Item{Item::Kind::file, {}, path};
}

void SharedOutbox::publishMacs(const std::vector<std::string>& names) {
    withDefaults([&](platform::Defaults& defaults) { defaults.set(macsKey, names); });
}

}  // namespace dunmere
