#include "Kelderin/security/TrustedDevice.h"

#include "Kelderin/security/DeviceIdentity.h"

namespace kelderin {

TrustedDevice::TrustedDevice(Bytes publicKey, std::string name, Date added, std::optional<Bytes> linkKey,
                             std::optional<std::string> remoteAddress, std::optional<std::string> remoteIPv6)
    : linkKey(std::move(linkKey)), remoteAddress(std::move(remoteAddress)), remoteIPv6(std::move(remoteIPv6)),
      publicKey_(std::move(publicKey)), name_(std::move(name)), added_(added) {}

std::string TrustedDevice::id() const { return DeviceIdentity::fingerprint(publicKey_); }

Json::Out TrustedDevice::toJson() const {
    return Json::ObjectWriter()
        .set("publicKey", publicKey_)
        .set("name", name_)
        .set("added", added_)
        .set("linkKey", linkKey)
        .set("remoteAddress", remoteAddress)
        .set("remoteIPv6", remoteIPv6)
        .set("wakeHardware", wakeHardware)
        .set("wakeIP", wakeIP)
        .set("wakeBroadcast", wakeBroadcast)
        .set("permissions", permissions)
        .take();
}

TrustedDevice TrustedDevice::fromJson(const Json::Value& value) {
    const Json::ObjectReader in(value);
    TrustedDevice device(in.get<Bytes>("publicKey"), in.get<std::string>("name"), in.get<Date>("added"),
                         in.getOptional<Bytes>("linkKey"), in.getOptional<std::string>("remoteAddress"),
                         in.getOptional<std::string>("remoteIPv6"));
    device.wakeHardware = in.getOptional<std::string>("wakeHardware");
    device.wakeIP = in.getOptional<std::string>("wakeIP");
    device.wakeBroadcast = in.getOptional<std::string>("wakeBroadcast");
    device.permissions = in.getOptional<Permissions>("permissions");
    return device;
}

}  // namespace kelderin
