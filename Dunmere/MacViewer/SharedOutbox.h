#pragma once

#include "Platform/Defaults/Defaults.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// Links, texts and files that other programs of the application group leave for the Mac, and the names of the
// paired Macs published back to them. The group keeps its own settings file and an "Outbox" folder in its
// container; those programs write there too, so every read-modify-write holds an flock on the container's lock
// file. Without a container the viewer's own settings stand in and file items are dropped.
class SharedOutbox {
public:
    static constexpr const char* groupIdentifier = "group.com.harvelin.ostrel";
    static constexpr const char* outboxKey = "outbox";
    static constexpr const char* macsKey = "macs";
    static constexpr const char* folderName = "Outbox";
    // Inside the container: the group's settings file and the lock every writer takes.
    static constexpr const char* defaultsSuite = "defaults";
    static constexpr const char* lockName = ".lock";

    struct Item {
        enum class Kind { url, text, file };
        Kind kind;
        std::string value;           // the link or the text
        std::filesystem::path file;  // the file, inside the Outbox folder
        friend bool operator==(const Item&, const Item&) = default;
    };

    // $XDG_DATA_HOME/ostrel/group.com.harvelin.ostrel (0700), made when missing; nothing when it cannot be made.
    static std::optional<std::filesystem::path> appGroupContainer();

    // container: the group's folder, or nothing; fallback: the settings used without one.
    SharedOutbox(std::optional<std::filesystem::path> container, std::shared_ptr<platform::Defaults> fallback);
    // The machine's: the real container, else the given standard settings.
    static SharedOutbox system(std::shared_ptr<platform::Defaults> standard);

    // Takes every item out of the outbox. An element that is not an object of texts makes the whole outbox
    // unreadable: it is discarded. The key is removed in every case.
    std::vector<Item> drain();
    // Stores the paired Macs' names under "macs".
    void publishMacs(const std::vector<std::string>& names);

    const std::optional<std::filesystem::path>& container() const { return container_; }

private:
    // Runs change on the group's settings, read fresh under the lock, or on the fallback.
    void withDefaults(const std::function<void(platform::Defaults&)>& change);
    std::optional<Item> itemOf(const std::map<std::string, std::string>& entry) const;

    std::optional<std::filesystem::path> container_;
    std::shared_ptr<platform::Defaults> fallback_;
};

}  // namespace dunmere
