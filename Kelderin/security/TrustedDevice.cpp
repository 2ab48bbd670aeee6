#include "Kelderin/security/TrustedDevice.h"

#include "Kelderin/base/JsonFields.h"
#include "Kelderin/security/DeviceIdentity.h"

namespace kelderin {

TrustedDevice::TrustedDevice(Bytes publicKey, std::string name, Date added, std::optional<Bytes> linkKey,
                             std::optional<std::string> remoteAddress, std::optional<std::string> remoteIPv6)
    : linkKey(std::move(linkKey)), remoteAddress(std::move(remoteAddress)), remoteIPv6(std::move(remoteIPv6)),
      publicKey_(std::move(publicKey)), name_(std::move(name)), added_(added) {}

std::string TrustedDevice::id() const { return DeviceIdentity::fingerprint(publicKey_); }

constexpr auto TrustedDevice::jsonFields() {
    return Json::fields(Json::field("publicKey", &TrustedDevice::publicKey_), Json::field("name", &TrustedDevice::name_),
                        Json::field("added", &TrustedDevice::added_), Json::field("linkKey", &TrustedDevice::linkKey),
                        Json::field("remoteAddress", &TrustedDevice::remoteAddress),
                        Json::field("remoteIPv6", &TrustedDevice::remoteIPv6),
                        Json::field("wakeHardware", &TrustedDevice::wakeHardware),
                        Json::field("wakeIP", &TrustedDevice::wakeIP),
                        Json::field("wakeBroadcast", &TrustedDevice::wakeBroadcast),
                        Json::field("permissions", &TrustedDevice::permissions));
}

Json::Out TrustedDevice::toJson() const { return Json::writeFields(*this, jsonFields()); }

TrustedDevice TrustedDevice::fromJson(const Json::Value& value) {
    TrustedDevice device({}, {}, Date{});
    Json::readFieldsInto(device, Json::ObjectReader(value), jsonFields());
    return device;
}

}  // namespace kelderin
