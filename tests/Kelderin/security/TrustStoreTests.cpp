#include "Kelderin/base/Json.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/TrustStore.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelderin;

namespace {

// A key store that can refuse its next loads or every save, as a keyring that is not answering does.
class ScriptedKeyStore final : public KeyStore {
public:
    struct Unavailable : std::runtime_error {
        Unavailable() : std::runtime_error("keyring not available") {}
    };

    explicit ScriptedKeyStore(std::optional<Bytes> initial = std::nullopt) : data(std::move(initial)) {}

    std::optional<Bytes> load() override {
        if (failingLoads > 0) {
            --failingLoads;
            throw Unavailable();
        }
        return data;
    }
    void save(ByteView blob) override {
        if (failSaves) throw Unavailable();
        data = Bytes(blob.begin(), blob.end());
        ++saves;
    }

    std::optional<Bytes> data;
    int failingLoads = 0;
    bool failSaves = false;
    int saves = 0;
};

// Keeps pointers to the two stores it hands to a TrustStore, which owns them.
struct Stores {
    explicit Stores(std::optional<Bytes> initial = std::nullopt, int failingLoads = 0) {
        auto main = std::make_unique<ScriptedKeyStore>(std::move(initial));
        main->failingLoads = failingLoads;
        auto aside = std::make_unique<ScriptedKeyStore>();
        item = main.get();
        unreadable = aside.get();
        trust = std::make_unique<TrustStore>(std::move(main), std::move(aside));
    }
    ScriptedKeyStore* item;
    ScriptedKeyStore* unreadable;
    std::unique_ptr<TrustStore> trust;
};

Bytes key(std::uint8_t fill) {
    Bytes k(65, fill);
    k[0] = 4;
    return k;
}

TrustedDevice device(std::uint8_t fill, std::string name, std::optional<Bytes> linkKey = std::nullopt) {
    return TrustedDevice(key(fill), std::move(name), Date{800'000'000.5}, std::move(linkKey));
}

std::vector<std::string> names(const TrustStore& store) {
    std::vector<std::string> out;
    for (const TrustedDevice& d : store.devices()) out.push_back(d.name());
    return out;
}

std::optional<Bytes> stored(const std::vector<TrustedDevice>& devices) { return toBytes(Json::encode(devices)); }

}  // namespace

TEST(TrustedDevice, WritesExactlyItsFieldsAndReadsThemBack) {
    const TrustedDevice bare = device(1, "Phone");
    const std::string bareKey = Base64::encode(key(1));
    EXPECT_EQ(Json::encode(bare), R"({"publicKey":")" + bareKey + R"(","name":"Phone","added":800000000.5})");
    EXPECT_EQ(Json::decode<TrustedDevice>(Json::encode(bare)), bare);

    TrustedDevice full(key(2), "Ana's iPhone", Date{1.25}, Bytes(32, 0xee), "host.example:7000", "[2001:db8::1]:7000");
    full.wakeHardware = "aa:bb:cc:dd:ee:ff";
    full.wakeIP = "192.168.1.20";
    full.wakeBroadcast = "192.168.1.255";
    full.permissions = Permissions::screen | Permissions::terminal;
    // Exactly these keys, in the order the stored files have them.
    EXPECT_EQ(Json::encode(full), R"({"publicKey":")" + Base64::encode(key(2)) +
                                      R"(","name":"Ana's iPhone","added":1.25,"linkKey":")" +
                                      Base64::encode(Bytes(32, 0xee)) +
                                      R"(","remoteAddress":"host.example:7000","remoteIPv6":"[2001:db8::1]:7000",)"
                                      R"("wakeHardware":"aa:bb:cc:dd:ee:ff","wakeIP":"192.168.1.20",)"
                                      R"("wakeBroadcast":"192.168.1.255","permissions":17})");
    EXPECT_EQ(Json::decode<TrustedDevice>(Json::encode(full)), full);

    EXPECT_EQ(full.id(), DeviceIdentity::fingerprint(key(2)));
    EXPECT_EQ(bare.effectivePermissions(), Permissions::standard);
    EXPECT_EQ(full.effectivePermissions(), Permissions(17));
    const auto none = Json::decode<TrustedDevice>(
        R"({"publicKey":")" + bareKey + R"(","name":"P","added":3,"permissions":0,"linkKey":null,"extra":[1]})");
    EXPECT_EQ(none.effectivePermissions(), Permissions(0));
    EXPECT_FALSE(none.linkKey);
    EXPECT_EQ(none.added(), Date{3});
}

TEST(TrustStore, AMissingEmptyOrUnreadableItemLoadsAsNoDevicesAndWritesNothing) {
    const std::string k = Base64::encode(key(1));
    const std::optional<Bytes> items[] = {
        std::nullopt,
        Bytes{},
        toBytes("not json"),
        toBytes(R"({"publicKey":")" + k + R"(","name":"P","added":1})"),  // an object, not an array
        toBytes(R"([{"publicKey":")" + k + R"(","added":1}])"),              // no name
        toBytes(R"([{"publicKey":")" + k + R"(","name":"P","added":"1"}])"),  // a date as text
        toBytes(R"([{"publicKey":"not base64","name":"P","added":1}])"),
        toBytes(R"([{"publicKey":")" + k + R"(","name":"P","added":1,"permissions":-1}])"),
        Bytes{0xff, 0xfe, '[', ']'},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item ? toString(*item) : "(no item)");
        Stores stores(item);
        EXPECT_TRUE(stores.trust->devices().empty());
        EXPECT_EQ(stores.item->data, item);
        EXPECT_EQ(stores.item->saves, 0);
        EXPECT_FALSE(stores.unreadable->data);
    }
}

TEST(TrustStore, AddReplacesAKnownKeyAtTheEndAndLinkKeysFollowTheList) {
    Stores stores;
    TrustStore& trust = *stores.trust;
    trust.add(device(1, "A", Bytes(32, 0xa1)));
    trust.add(device(2, "B"));
    trust.add(device(3, "C", Bytes(32, 0xc3)));
    EXPECT_EQ(trust.linkKeys(), (std::vector<Bytes>{Bytes(32, 0xa1), Bytes(32, 0xc3)}));

    trust.add(device(1, "A again", Bytes(32, 0xa2)));
    EXPECT_EQ(names(trust), (std::vector<std::string>{"B", "C", "A again"}));
    EXPECT_EQ(trust.linkKeys(), (std::vector<Bytes>{Bytes(32, 0xc3), Bytes(32, 0xa2)}));
    ASSERT_TRUE(trust.device(key(1)));
    EXPECT_EQ(trust.device(key(1))->name(), "A again");
    EXPECT_FALSE(trust.device(key(9)));

    // What was saved is what a new store reads.
    EXPECT_EQ(stores.item->data, stored(trust.devices()));
    auto copy = std::make_unique<ScriptedKeyStore>(stores.item->data);
    EXPECT_EQ(TrustStore(std::move(copy), std::make_unique<ScriptedKeyStore>()).devices(), trust.devices());
}

TEST(TrustStore, UpdateAndRemoveChangeOnlyThatIdAndSaveEvenWhenNoneMatches) {
    const std::vector<TrustedDevice> initial{device(1, "A"), device(2, "B")};
    // Unknown members and spacing in the item: a save writes the list anew.
    std::string text = Json::encode(initial);
    text.insert(2, R"("future":true, )");
    Stores stores(toBytes(text));
    TrustStore& trust = *stores.trust;
    ASSERT_EQ(trust.devices(), initial);

    const std::string idB = device(2, "").id();
    trust.update(idB, [](TrustedDevice& d) {
        d.permissions = Permissions::screen;
        d.wakeIP = "10.0.0.2";
    });
    EXPECT_FALSE(trust.devices()[0].permissions);
    EXPECT_EQ(trust.devices()[1].permissions, Permissions::screen);
    EXPECT_EQ(trust.devices()[1].wakeIP, "10.0.0.2");
    EXPECT_EQ(stores.item->data, stored(trust.devices()));

    stores.item->data = toBytes(text);
    trust.update("0000000000000000", [](TrustedDevice& d) { d.permissions = Permissions(0); });
    EXPECT_EQ(stores.item->saves, 2);
    EXPECT_EQ(stores.item->data, stored(trust.devices()));
    EXPECT_EQ(trust.devices()[1].permissions, Permissions::screen);

    trust.remove("0000000000000000");
    EXPECT_EQ(stores.item->saves, 3);
    EXPECT_EQ(trust.devices().size(), 2u);
    trust.remove(device(1, "").id());
    EXPECT_EQ(names(trust), (std::vector<std::string>{"B"}));
    EXPECT_EQ(stores.item->data, stored(trust.devices()));
}

TEST(TrustStore, AFailingSaveLeavesTheListAsItWas) {
    Stores stores;
    TrustStore& trust = *stores.trust;
    trust.add(device(1, "A"));
    const auto before = trust.devices();
    stores.item->failSaves = true;

    EXPECT_THROW(trust.add(device(2, "B")), ScriptedKeyStore::Unavailable);
    EXPECT_THROW(trust.update(device(1, "").id(), [](TrustedDevice& d) { d.wakeIP = "x"; }),
                 ScriptedKeyStore::Unavailable);
    EXPECT_THROW(trust.remove(device(1, "").id()), ScriptedKeyStore::Unavailable);
    EXPECT_EQ(trust.devices(), before);
    EXPECT_EQ(stores.item->data, stored(before));
}

TEST(TrustStore, AFailedLoadIsRetriedBeforeAnyChangeAndNeverSavedOver) {
    const std::vector<TrustedDevice> paired{device(1, "A", Bytes(32, 1)), device(2, "B")};
    Stores stores(stored(paired), /*failingLoads=*/2);
    TrustStore& trust = *stores.trust;
    EXPECT_TRUE(trust.devices().empty());

    // The keyring still does not answer: the change fails instead of replacing the list with one device.
    EXPECT_THROW(trust.add(device(3, "C")), ScriptedKeyStore::Unavailable);
    EXPECT_EQ(stores.item->data, stored(paired));
    EXPECT_EQ(stores.item->saves, 0);
    EXPECT_TRUE(trust.devices().empty());

    // Once it answers, the change applies to what was stored.
    trust.add(device(3, "C"));
    EXPECT_EQ(names(trust), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(stores.item->data, stored(trust.devices()));
    EXPECT_FALSE(stores.unreadable->data);

    Stores removing(stored(paired), 1);
    removing.trust->remove("0000000000000000");
    EXPECT_EQ(removing.trust->devices(), paired);
}

TEST(TrustStore, DamagedDataIsCopiedAsideBeforeTheFirstSaveReplacesIt) {
    const Bytes damaged = toBytes(R"([{"publicKey":"BAEB","name":"A","added":1},{"name":)");
    Stores stores(damaged);
    TrustStore& trust = *stores.trust;
    EXPECT_TRUE(trust.devices().empty());

    // A copy that cannot be kept stops the overwrite.
    stores.unreadable->failSaves = true;
    EXPECT_THROW(trust.add(device(3, "C")), ScriptedKeyStore::Unavailable);
    EXPECT_EQ(stores.item->data, damaged);
    EXPECT_TRUE(trust.devices().empty());

    stores.unreadable->failSaves = false;
    trust.add(device(3, "C"));
    EXPECT_EQ(stores.unreadable->data, damaged);
    EXPECT_EQ(stores.item->data, stored(trust.devices()));
    EXPECT_EQ(names(trust), (std::vector<std::string>{"C"}));

    // Copied once: later saves leave the copy alone.
    trust.add(device(4, "D"));
    EXPECT_EQ(stores.unreadable->saves, 1);
    EXPECT_EQ(stores.unreadable->data, damaged);
    EXPECT_EQ(TrustStore::unreadableAccount("paired-iphones"), "paired-iphones-unreadable");
}
