#include "Dunmere/MacViewer/ViewerRecords.h"

namespace dunmere::viewer {

using kelderin::Json::ObjectReader;
using kelderin::Json::ObjectWriter;

kelderin::Json::Out LastSession::toJson() const {
    return ObjectWriter().set("end", end).set("minutes", minutes).set("route", route).take();
}

LastSession LastSession::fromJson(const kelderin::Json::Value& value) {
    ObjectReader in(value);
    return {in.get<kelderin::Date>("end"), in.get<std::int64_t>("minutes"), in.get<std::string>("route")};
}

kelderin::Json::Out Drop::toJson() const {
    return ObjectWriter().set("at", at).set("mac", mac).set("reason", reason).take();
}

Drop Drop::fromJson(const kelderin::Json::Value& value) {
    ObjectReader in(value);
    return {in.get<kelderin::Date>("at"), in.get<std::string>("mac"), in.get<std::string>("reason")};
}

}  // namespace dunmere::viewer
