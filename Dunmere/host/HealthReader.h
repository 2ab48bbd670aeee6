#pragma once

#include "Dunmere/host/ProcessSampler.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/protocol/HostRecords.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace dunmere {

// Takes health readings of this computer: processor and memory load, thermal state, battery, home disk,
// uptime, the busiest processes, the owner's first name and the temperature. Each part reads the kernel's
// files directly; nothing starts a child process, so a reading is bounded. A part that cannot be read gives
// its neutral value and the rest of the reading stands.
class HealthReader : public std::enable_shared_from_this<HealthReader> {
public:
    struct Sources {
        std::filesystem::path root = "/";  // /proc and /sys are found under it
        std::filesystem::path home;        // whose file system the disk figures are of; empty: $HOME
        // Parts a test pins down; unset: the real ones.
        std::function<double()> uptimeHours;
        std::function<std::optional<std::string>()> owner;
        long ticksPerSecond = 0;  // 0: the kernel's
    };

    HealthReader();
    explicit HealthReader(Sources sources);

    // One reading, on the caller's thread. The processor and process figures cover the time since the
    // previous reading (since start-up for the first); a failed processor read gives 0 and keeps the
    // previous sample for the next reading.
    kelderin::MacHealth read();

    // One reading taken on work (a file system can be slow to answer), its result handed to done on reply.
    // The reader must be owned by a shared pointer; when it is gone by then, done is not called. Readings
    // from either entry point are serialized.
    void readAsync(std::shared_ptr<kelderin::Queue> work, std::shared_ptr<kelderin::Queue> reply,
                   std::function<void(kelderin::MacHealth)> done);

private:
    Sources sources_;
    std::mutex mutex_;  // readAsync may run while the owner reads directly
    std::optional<kelderin::MacHealth::CPUSample> previousCPU_;
    ProcessSampler processes_;
};

}  // namespace dunmere
