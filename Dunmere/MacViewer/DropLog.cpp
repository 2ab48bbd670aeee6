#include "Dunmere/MacViewer/DropLog.h"

#include <cmath>

namespace dunmere::DropLog {

namespace {

template <typename T>
void store(platform::Defaults& defaults, const std::string& key, const T& value) {
    try {
        defaults.set(key, kelderin::asBytes(kelderin::Json::encode(value)));
    } catch (const kelderin::JsonError&) {
        defaults.remove(key);
    }
}

}  // namespace

std::vector<viewer::Drop> load(const platform::Defaults& defaults, std::string_view mac) {
    const auto data = defaults.data(dropsKey(mac));
    if (!data) return {};
    try {
        return kelderin::Json::decode<std::vector<viewer::Drop>>(kelderin::toString(*data));
    } catch (const kelderin::JsonError&) {
        return {};
    }
}

void append(platform::Defaults& defaults, const viewer::Drop& drop) {
    auto drops = load(defaults, drop.mac);
    drops.push_back(drop);
    if (drops.size() > limit) drops.erase(drops.begin(), drops.end() - limit);
    store(defaults, dropsKey(drop.mac), drops);
}

void saveLastSession(platform::Defaults& defaults, const viewer::LastSession& record, std::string_view mac) {
    store(defaults, lastSessionKey(mac), record);
}

std::int64_t minutesBetween(kelderin::Date start, kelderin::Date end) {
    const double minutes = std::trunc((end.sinceReference - start.sinceReference) / 60.0);
    // A clock gone wrong gives no length rather than an undefined one.
    if (!std::isfinite(minutes) || std::abs(minutes) > 1e15) return 0;
    return static_cast<std::int64_t>(minutes);
}

}  // namespace dunmere::DropLog
