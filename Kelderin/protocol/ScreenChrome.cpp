#include "Kelderin/protocol/ScreenChrome.h"

#include "Kelderin/base/JsonFields.h"

namespace kelderin {

// The keys, spelled once for both directions.
constexpr auto rectFields = Json::fields(
    Json::field("x", &ScreenChrome::Rect::x),
    Json::field("y", &ScreenChrome::Rect::y),
    Json::field("width", &ScreenChrome::Rect::width),
    Json::field("height", &ScreenChrome::Rect::height));

Json::Out ScreenChrome::Rect::toJson() const { return Json::writeFields(*this, rectFields); }

ScreenChrome::Rect ScreenChrome::Rect::fromJson(const Json::Value& json) {
    return Json::readFields<ScreenChrome::Rect>(json, rectFields);
}

// The keys, spelled once for both directions.
constexpr auto chromeFields = Json::fields(
    Json::field("menuBarHeight", &ScreenChrome::menuBarHeight),
    Json::field("menuGapStart", &ScreenChrome::menuGapStart),
    Json::field("menuGapEnd", &ScreenChrome::menuGapEnd),
    Json::field("dock", &ScreenChrome::dock),
    Json::field("dockEdge", &ScreenChrome::dockEdge),
    Json::field("ostrelItem", &ScreenChrome::ostrelItem),
    Json::field("ostrelDockTile", &ScreenChrome::ostrelDockTile));

Json::Out ScreenChrome::toJson() const { return Json::writeFields(*this, chromeFields); }

ScreenChrome ScreenChrome::fromJson(const Json::Value& json) {
    return Json::readFields<ScreenChrome>(json, chromeFields);
}

}  // namespace kelderin
