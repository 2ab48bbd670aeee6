#include "Kelderin/interaction/TouchLook.h"

#include "Kelderin/base/Json.h"

#include <algorithm>
#include <cmath>

namespace kelderin {

namespace {

constexpr double hueTurnsPerUnit = 0.25;
constexpr double soundGain = 0.6;

}  // namespace

TouchLook TouchLook::fromJson(std::string_view json) {
    const TouchLook defaults;
    try {
        const Json::Value document = Json::parse(json);
        const Json::ObjectReader in(document);
        return {
            in.getOptional<Style>("style").value_or(defaults.style),
            in.getOptional<double>("hue"),
            in.getOptional<double>("size").value_or(defaults.size),
            in.getOptional<bool>("trail").value_or(defaults.trail),
            in.getOptional<bool>("ripple").value_or(defaults.ripple),
            in.getOptional<bool>("reactToSound").value_or(defaults.reactToSound),
            in.getOptional<Background>("background").value_or(defaults.background),
            in.getOptional<bool>("showOnScreen").value_or(defaults.showOnScreen),
        };
    } catch (const JsonError&) {
        return defaults;
    }
}

std::string TouchLook::json() const {
    try {
        return Json::dump(Json::ObjectWriter()
                              .set("style", style)
                              .set("hue", hue)
                              .set("size", size)
                              .set("trail", trail)
                              .set("ripple", ripple)
                              .set("reactToSound", reactToSound)
                              .set("background", background)
                              .set("showOnScreen", showOnScreen)
                              .take());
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
