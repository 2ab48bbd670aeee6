#include "Dunmere/host/HealthReader.h"

#include "Dunmere/host/SystemReadings.h"

#include <cstdlib>

namespace dunmere {

namespace {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

HealthReader::HealthReader() : HealthReader(Sources{}) {}

HealthReader::HealthReader(Sources sources)
    : sources_(std::move(sources)), processes_(sources_.root, sources_.ticksPerSecond) {
    if (sources_.home.empty()) sources_.home = homeFolder();
    if (!sources_.uptimeHours) sources_.uptimeHours = SystemReadings::readUptimeHours;
    if (!sources_.owner) sources_.owner = SystemReadings::readOwner;
}

kelderin::MacHealth HealthReader::read() {
    std::lock_guard lock(mutex_);
    const auto& root = sources_.root;

    double cpu = 0;
    if (const auto sample = SystemReadings::readCPUSample(root)) {
        cpu = kelderin::MacHealth::cpuFraction(sample->busy, sample->total, previousCPU_);
        previousCPU_ = sample;
    }

    const auto battery = SystemReadings::readBattery(root);
    const auto disk = SystemReadings::readDiskSpace(sources_.home);
    std::vector<std::string> topApps;
    for (const auto& busy : processes_.sample(3)) topApps.push_back(ProcessSampler::entry(busy));

    return kelderin::MacHealth(cpu, SystemReadings::readMemoryUsed(root), SystemReadings::readThermalWord(root),
                               battery ? std::optional(battery->percent) : std::nullopt,
                               battery && battery->charging, disk.freeGB, sources_.uptimeHours(), std::move(topApps),
                               sources_.owner(), disk.totalGB, SystemReadings::readCelsius(root));
}

void HealthReader::readAsync(std::shared_ptr<kelderin::Queue> work, std::shared_ptr<kelderin::Queue> reply,
                             std::function<void(kelderin::MacHealth)> done) {
    work->post([weak = weak_from_this(), reply = std::move(reply), done = std::move(done)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        reply->post([health = self->read(), done = std::move(done)]() mutable { done(std::move(health)); });
    });
}

}  // namespace dunmere
