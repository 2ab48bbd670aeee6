#include "Kelderin/interaction/TouchLook.h"

#include "Kelderin/base/JsonFields.h"

#include <algorithm>
#include <cmath>

namespace kelderin {

namespace {

constexpr double hueTurnsPerUnit = 0.25;
constexpr double soundGain = 0.6;

constexpr auto lookFields = Json::fields(
    Json::field("style", &TouchLook::style), Json::field("hue", &TouchLook::hue), Json::field("size", &TouchLook::size),
    Json::field("trail", &TouchLook::trail), Json::field("ripple", &TouchLook::ripple),
    Json::field("reactToSound", &TouchLook::reactToSound), Json::field("background", &TouchLook::background),
    Json::field("showOnScreen", &TouchLook::showOnScreen));

}  // namespace

TouchLook TouchLook::fromJson(std::string_view json) {
    const TouchLook defaults;
    try {
        const Json::Value document = Json::parse(json);
        return Json::readFieldsOver(defaults, Json::ObjectReader(document), lookFields);
    } catch (const JsonError&) {
        return defaults;
    }
}

std::string TouchLook::json() const {
    try {
        return Json::dump(Json::writeFields(*this, lookFields));
    } catch (const JsonError&) {
        return {};
    }
}

double TouchLook::currentHue(double t, double offset) const {
    if (hue) return *hue;
    const double turn = std::fmod(t * hueTurnsPerUnit + offset, 1.0);
    return turn < 0 ? turn + 1 : turn;
}

double TouchLook::soundScale(double level) const {
    if (!reactToSound || level <= 0) return 1;
    return 1 + soundGain * std::min(level, 1.0);
}

}  // namespace kelderin
