// The stored list of paired devices as the trust store loads it. Whatever the keyring holds, the store shows
// exactly the devices the bytes decode to (none when they do not), a decoded list encodes and decodes back
// to an equal one, and bytes it could not read are copied aside before its first save replaces them.
#include "Harness.h"

#include "Kelderin/security/KeyStore.h"
#include "Kelderin/security/TrustStore.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    std::optional<std::vector<TrustedDevice>> decoded;
    try {
        decoded = Json::decode<std::vector<TrustedDevice>>(toString(input));
    } catch (const JsonError&) {
    }

    auto item = std::make_unique<MemoryKeyStore>();
    auto aside = std::make_unique<MemoryKeyStore>();
    item->data = Bytes(input.begin(), input.end());
    MemoryKeyStore* itemStore = item.get();
    MemoryKeyStore* asideStore = aside.get();
    TrustStore store(std::move(item), std::move(aside));
    check(store.devices() == decoded.value_or(std::vector<TrustedDevice>{}), "the store shows other devices");

    if (decoded) {
        for (const TrustedDevice& device : *decoded) static_cast<void>(device.id());
        try {
            check(Json::decode<std::vector<TrustedDevice>>(Json::encode(*decoded)) == *decoded,
                  "the encoding decodes to another list");
        } catch (const JsonError& error) {
            fail(std::string("a decoded list does not encode and decode back: ") + error.what());
        }
        return true;
    }

    Bytes key(65, 1);
    key[0] = 4;
    store.add(TrustedDevice(key, "Phone", Date{800'000'000.5}));
    if (!input.empty())
        check(asideStore->data == Bytes(input.begin(), input.end()), "unreadable pairings were not copied aside");
    check(Json::decode<std::vector<TrustedDevice>>(toString(*itemStore->data)) == store.devices(),
          "the saved list is not the one shown");
    return false;
}
