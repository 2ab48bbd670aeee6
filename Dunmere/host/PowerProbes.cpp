#include "Dunmere/host/PowerProbes.h"

#include "Dunmere/host/SystemFiles.h"

namespace dunmere::PowerProbes {

std::optional<bool> readWakeForNetwork(const std::filesystem::path& root) {
    std::optional<bool> wake;
    for (const auto& interface : SystemFiles::entries(SystemFiles::under(root, "/sys/class/net"))) {
        // Virtual interfaces have no device link, so they read nothing here.
        const auto setting = SystemFiles::readLine(interface / "device" / "power" / "wakeup");
        if (!setting) continue;
        if (*setting == "enabled") return true;
        wake = false;
    }
    return wake;
}

}  // namespace dunmere::PowerProbes
