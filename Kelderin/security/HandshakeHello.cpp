#include "Kelderin/security/HandshakeHello.h"

#include "Kelderin/base/JsonFields.h"

namespace kelderin {

// The keys, spelled once for both directions.
constexpr auto helloFields = Json::fields(
    Json::field("version", &HandshakeHello::version),
    Json::field("identityKey", &HandshakeHello::identityKey),
    Json::field("ephemeralKey", &HandshakeHello::ephemeralKey),
    Json::field("signature", &HandshakeHello::signature));

Json::Out HandshakeHello::toJson() const { return Json::writeFields(*this, helloFields); }

HandshakeHello HandshakeHello::fromJson(const Json::Value& json) {
    return Json::readFields<HandshakeHello>(json, helloFields);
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
