#include "Dunmere/host/DuckDNSUpdater.h"

namespace dunmere {

DuckDNSUpdater::DuckDNSUpdater(DynamicDNS::Environment environment) : updater_(std::move(environment)) {
    updater_.onStatus = [this](const DynamicDNS::Status& status) {
        if (onStatus) onStatus({status.text().toStdString(), status.kind() == DynamicDNS::Status::Kind::ok});
    };
}

void DuckDNSUpdater::configure(const std::string& domain, const std::string& token) {
    updater_.configure(QString::fromStdString(domain), QString::fromStdString(token));
}

std::optional<std::string> DuckDNSUpdater::hostname() const {
    if (!updater_.hostname()) return std::nullopt;
    return updater_.hostname()->toStdString();
}

}  // namespace dunmere
