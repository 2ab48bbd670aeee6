#include "Platform/Defaults/FileDefaults.h"

#include "Kelderin/channels/SmallFile.h"

#include <QStandardPaths>

#include <sys/stat.h>

namespace platform {

std::filesystem::path FileDefaults::defaultFolder() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path(config.toStdString()) / "ostrel";
}

std::shared_ptr<FileDefaults> FileDefaults::standard() {
    static const auto shared = std::make_shared<FileDefaults>();
    return shared;
}

FileDefaults::FileDefaults(std::string suite, std::filesystem::path folder)
    : folder_(folder.empty() ? defaultFolder() : std::move(folder)), path_(folder_ / (suite + ".json")) {
    std::error_code ignored;
    if (!std::filesystem::exists(path_, ignored)) return;
    const auto text = kelderin::SmallFile::read(path_, maxFileSize);
    try {
        if (!text) throw std::runtime_error("unreadable");
        const auto document = kelderin::Json::parse(*text);
        if (!document.is_object()) throw std::runtime_error("not an object");
        for (const auto& [key, stored] : document.items()) values_.emplace(key, stored);
    } catch (const std::exception&) {
        unreadable_ = true;
    }
}

std::optional<kelderin::Json::Value> FileDefaults::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void FileDefaults::setValue(std::string_view key, kelderin::Json::Value value) {
    values_.insert_or_assign(std::string(key), std::move(value));
    save();
}

void FileDefaults::remove(std::string_view key) {
    const auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    save();
}

void FileDefaults::save() {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    ::chmod(folder_.c_str(), 0700);
    if (unreadable_) {
        // Keep what could not be read where the user can find it, before it is replaced.
        auto aside = path_;
        aside += ".unreadable";
        std::filesystem::copy_file(path_, aside, std::filesystem::copy_options::overwrite_existing, error);
        if (!error) ::chmod(aside.c_str(), 0600);
        unreadable_ = false;
    }
    kelderin::Json::Value document = kelderin::Json::Value::object();
    for (const auto& [key, stored] : values_) document[key] = stored;
    // Invalid UTF-8 in a key or text is replaced rather than refused, so one bad value never blocks a save.
    const std::string text = document.dump(-1, ' ', false, kelderin::Json::Value::error_handler_t::replace);
    lastWriteSucceeded_ = kelderin::SmallFile::writeAtomically(path_, kelderin::asBytes(text),
                                                               kelderin::SmallFile::Flush::yes);
}

}  // namespace platform
