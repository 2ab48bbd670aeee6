#pragma once

#include "Dunmere/host/DynamicDNS.h"
#include "Dunmere/host/RemoteAccessApi.h"

namespace dunmere {

// The host's dynamic DNS: the DuckDNS updater behind the interface the host service drives.
class DuckDNSUpdater final : public DynamicDNSApi {
public:
    explicit DuckDNSUpdater(DynamicDNS::Environment environment = {});

    void configure(const std::string& domain, const std::string& token) override;
    void start() override { updater_.start(); }
    void update() override { updater_.update(); }
    void stop() override { updater_.stop(); }
    std::optional<std::string> hostname() const override;

private:
    DynamicDNS updater_;
};

}  // namespace dunmere
