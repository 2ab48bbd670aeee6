#include "Kelderin/security/HandshakeHello.h"

namespace kelderin {

Json::Out HandshakeHello::toJson() const {
    return Json::ObjectWriter()
        .set("version", version)
        .set("identityKey", identityKey)
        .set("ephemeralKey", ephemeralKey)
        .set("signature", signature)
        .take();
}

HandshakeHello HandshakeHello::fromJson(const Json::Value& value) {
    const Json::ObjectReader in(value);
    return {in.get<std::int64_t>("version"), in.get<Bytes>("identityKey"), in.get<Bytes>("ephemeralKey"),
            in.get<Bytes>("signature")};
}

Bytes HandshakeHello::encoded() const { return toBytes(Json::encode(*this)); }

std::optional<HandshakeHello> HandshakeHello::decode(ByteView json) {
    try {
        return Json::decode<HandshakeHello>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

}  // namespace kelderin
