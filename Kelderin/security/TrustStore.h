#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/security/KeyStore.h"
#include "Kelderin/security/TrustedDevice.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelderin {

// The paired devices of this device, kept as one JSON array in one KeyStore item. Every change is saved
// first and only then shown in `devices`, so a failed save leaves the list as it was. Not synchronised:
// created and used on its service's thread.
//
// A store never overwrites pairings it could not read:
// - when the stored data does not decode, the bytes are copied into `unreadableCopy` just before the first
//   save replaces them, so a damaged list can still be recovered by hand;
// - when the load itself fails (the keyring does not answer yet), every change first loads again and throws
//   that load's error until a load succeeds, instead of saving a list built on nothing.
class TrustStore final {
public:
    // The devices as the store last loaded or saved them, for other threads (a connection screening its peer):
    // each reading is a list of its own that never changes, and the whole outlives the store.
    class Shared {
    public:
        std::shared_ptr<const std::vector<TrustedDevice>> devices() const {
            std::lock_guard lock(lock_);
            return devices_;
        }

    private:
        friend class TrustStore;
        mutable std::mutex lock_;
        std::shared_ptr<const std::vector<TrustedDevice>> devices_ = std::make_shared<std::vector<TrustedDevice>>();
    };

    // The account of the unreadable copy beside a store's own account ("paired-iphones-unreadable").
    static std::string unreadableAccount(std::string_view account) { return std::string(account) + "-unreadable"; }

    // Loads at once and never throws: a missing, empty, unreadable or failing item shows as no devices.
    TrustStore(std::unique_ptr<KeyStore> store, std::unique_ptr<KeyStore> unreadableCopy);

    // In the order they were added; a re-paired device moves to the end.
    const std::vector<TrustedDevice>& devices() const { return devices_; }
    std::optional<TrustedDevice> device(ByteView publicKey) const;
    // The link key of every device that has one, in list order: a snapshot other threads may keep.
    std::vector<Bytes> linkKeys() const;
    std::shared_ptr<const Shared> shared() const { return shared_; }

    // Adds the device, replacing any entry with the same identity key. Throws what the key store or the
    // encoder throws.
    void add(TrustedDevice device);
    // Applies the change to every device with this id and saves, even when none has it.
    void update(std::string_view id, const std::function<void(TrustedDevice&)>& change);
    // Drops every device with this id and saves, even when none has it.
    void remove(std::string_view id);

private:
    // Reads the item into devices_; lets the key store's error through.
    void load();
    // Loads again while the last load failed; throws its error if it still fails.
    void ensureLoaded();
    void save(std::vector<TrustedDevice> devices);

    std::unique_ptr<KeyStore> store_;
    std::unique_ptr<KeyStore> unreadableCopy_;
    // Replaces devices_, and the shared list with a copy of it.
    void setDevices(std::vector<TrustedDevice> devices);

    std::vector<TrustedDevice> devices_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool loaded_ = false;
    // Stored bytes that did not decode and are not yet copied aside.
    std::optional<Bytes> unreadable_;
};

}  // namespace kelderin
