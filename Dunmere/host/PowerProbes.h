#pragma once

#include <filesystem>
#include <optional>

namespace dunmere::PowerProbes {

// Whether this computer may be woken over the network: true when any physical network interface (one with a
// device link under /sys/class/net) has its device's wakeup set to "enabled", false when those that can be
// read are all disabled, none when no interface's setting can be read (a virtual machine, a container).
std::optional<bool> readWakeForNetwork(const std::filesystem::path& root = "/");

}  // namespace dunmere::PowerProbes
