#include "Kelderin/security/TrustStore.h"

#include "Kelderin/base/Json.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace kelderin {

TrustStore::TrustStore(std::unique_ptr<KeyStore> store, std::unique_ptr<KeyStore> unreadableCopy)
    : store_(std::move(store)), unreadableCopy_(std::move(unreadableCopy)) {
    try {
        load();
    } catch (const std::exception&) {
        // The keyring may not answer yet; the next change loads again before it may save.
    }
}

void TrustStore::load() {
    const std::optional<Bytes> data = store_->load();
    std::vector<TrustedDevice> devices;
    std::optional<Bytes> unreadable;
    if (data && !data->empty()) {
        try {
            devices = Json::decode<std::vector<TrustedDevice>>(toString(*data));
        } catch (const JsonError&) {
            unreadable = data;
        }
    }
    setDevices(std::move(devices));
    unreadable_ = std::move(unreadable);
    loaded_ = true;
}

void TrustStore::ensureLoaded() {
    if (!loaded_) load();
}

std::optional<TrustedDevice> TrustStore::device(ByteView publicKey) const {
    const auto found = std::ranges::find_if(
        devices_, [&](const TrustedDevice& device) { return std::ranges::equal(device.publicKey(), publicKey); });
    if (found == devices_.end()) return std::nullopt;
    return *found;
}

std::vector<Bytes> TrustStore::linkKeys() const {
    std::vector<Bytes> keys;
    for (const TrustedDevice& device : devices_)
        if (device.linkKey) keys.push_back(*device.linkKey);
    return keys;
}

void TrustStore::add(TrustedDevice device) {
    ensureLoaded();
    std::vector<TrustedDevice> devices;
    devices.reserve(devices_.size() + 1);
    std::ranges::copy_if(devices_, std::back_inserter(devices),
                         [&](const TrustedDevice& known) { return known.publicKey() != device.publicKey(); });
    devices.push_back(std::move(device));
    save(std::move(devices));
}

void TrustStore::update(std::string_view id, const std::function<void(TrustedDevice&)>& change) {
    ensureLoaded();
    std::vector<TrustedDevice> devices = devices_;
    for (TrustedDevice& device : devices)
        if (device.id() == id) change(device);
    save(std::move(devices));
}

void TrustStore::remove(std::string_view id) {
    ensureLoaded();
    std::vector<TrustedDevice> devices = devices_;
    std::erase_if(devices, [&](const TrustedDevice& device) { return device.id() == id; });
    save(std::move(devices));
}

void TrustStore::save(std::vector<TrustedDevice> devices) {
    const std::string text = Json::encode(devices);
    if (unreadable_) {
        unreadableCopy_->save(*unreadable_);
        unreadable_.reset();
    }
    store_->save(asBytes(text));
    setDevices(std::move(devices));
}

void TrustStore::setDevices(std::vector<TrustedDevice> devices) {
    auto copy = std::make_shared<const std::vector<TrustedDevice>>(devices);
    devices_ = std::move(devices);
    std::lock_guard lock(shared_->lock_);
    shared_->devices_ = std::move(copy);
}

}  // namespace kelderin
