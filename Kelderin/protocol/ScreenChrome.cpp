#include "Kelderin/protocol/ScreenChrome.h"

namespace kelderin {

Json::Out ScreenChrome::Rect::toJson() const {
    return Json::ObjectWriter().set("x", x).set("y", y).set("width", width).set("height", height).take();
}

ScreenChrome::Rect ScreenChrome::Rect::fromJson(const Json::Value& json) {
    const Json::ObjectReader in(json);
    return {in.get<double>("x"), in.get<double>("y"), in.get<double>("width"), in.get<double>("height")};
}

Json::Out ScreenChrome::toJson() const {
    return Json::ObjectWriter()
        .set("menuBarHeight", menuBarHeight)
        .set("menuGapStart", menuGapStart)
        .set("menuGapEnd", menuGapEnd)
        .set("dock", dock)
        .set("dockEdge", dockEdge)
        .set("ostrelItem", ostrelItem)
        .set("ostrelDockTile", ostrelDockTile)
        .take();
}

ScreenChrome ScreenChrome::fromJson(const Json::Value& json) {
    const Json::ObjectReader in(json);
    return {in.get<double>("menuBarHeight"),     in.get<double>("menuGapStart"),
            in.get<double>("menuGapEnd"),        in.getOptional<Rect>("dock"),
            in.get<ScreenEdge>("dockEdge"),      in.getOptional<Rect>("ostrelItem"),
            in.getOptional<Rect>("ostrelDockTile")};
}

}  // namespace kelderin
