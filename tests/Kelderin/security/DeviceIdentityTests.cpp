#include "Kelderin/base/Hex.h"
#include "Kelderin/security/DeviceIdentity.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

// A store whose save fails, as a keyring that refuses the write.
class RefusingStore final : public KeyStore {
public:
    std::optional<Bytes> load() override { return std::nullopt; }
    void save(ByteView) override { throw std::runtime_error("refused"); }
};

Bytes generatorScalar() {
    Bytes one(32, 0);
    one.back() = 1;
    return one;
}

}  // namespace

TEST(DeviceIdentity, MakesAndSavesASoftwareKeyWhenNothingUsableIsStored) {
    const struct {
        const char* name;
        std::optional<Bytes> stored;
    } cases[] = {
        {"absent", std::nullopt},
        {"empty", Bytes{}},
        {"unknown tag", Bytes{'X', 1, 2, 3}},
    };
    for (const auto& c : cases) {
        for (bool preferEnclave : {false, true}) {
            MemoryKeyStore store;
            store.data = c.stored;
            const DeviceIdentity identity = DeviceIdentity::load(store, preferEnclave);
            EXPECT_FALSE(identity.isEnclave());
            ASSERT_TRUE(store.data) << c.name;
            ASSERT_EQ(store.data->size(), 33u) << c.name;
            EXPECT_EQ(store.data->front(), 'S') << c.name;
            EXPECT_EQ(identity.publicKey().size(), 65u);

            // The next start loads the same identity and saves nothing new.
            const Bytes saved = *store.data;
            const DeviceIdentity again = DeviceIdentity::load(store, preferEnclave);
            EXPECT_EQ(again.publicKey(), identity.publicKey()) << c.name;
            EXPECT_EQ(again.deviceID(), identity.deviceID());
            EXPECT_EQ(*store.data, saved);
        }
    }
}

TEST(DeviceIdentity, LoadsTheStoredKeyAndNeverReplacesOneItCannotDecode) {
    MemoryKeyStore store;
    Bytes blob{'S'};
    append(blob, generatorScalar());
    store.data = blob;
    EXPECT_EQ(Hex::encode(DeviceIdentity::load(store, false).publicKey()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

    const Bytes shortKey = [] {
        Bytes b{'S'};
        append(b, Bytes(31, 7));
        return b;
    }();
    const Bytes zeroKey = [] {
        Bytes b{'S'};
        append(b, Bytes(32, 0));
        return b;
    }();
    for (const Bytes& undecodable : {shortKey, zeroKey}) {
        store.data = undecodable;
        EXPECT_THROW(DeviceIdentity::load(store, false), CryptoError);
        EXPECT_EQ(store.data, undecodable);
    }

    // A hardware-bound key cannot be used on this machine; it is not overwritten either.
    store.data = Bytes{'E', 1, 2, 3};
    EXPECT_THROW(DeviceIdentity::load(store, true), DeviceIdentityError);
    EXPECT_EQ(store.data, (Bytes{'E', 1, 2, 3}));
}

TEST(DeviceIdentity, AFailedSaveFailsTheLoad) {
    RefusingStore store;
    EXPECT_THROW(DeviceIdentity::load(store, false), std::runtime_error);
}

TEST(DeviceIdentity, FingerprintIsTheFirstEightBytesOfSha256InLowerCaseHex) {
    EXPECT_EQ(DeviceIdentity::fingerprint({}), "e3b0c44298fc1c14");
    EXPECT_EQ(DeviceIdentity::fingerprint(asBytes("abc")), "ba7816bf8f01cfea");
    MemoryKeyStore store;
    const DeviceIdentity identity = DeviceIdentity::load(store, false);
    EXPECT_EQ(identity.deviceID(), DeviceIdentity::fingerprint(identity.publicKey()));
    EXPECT_EQ(identity.deviceID().size(), 16u);
}

TEST(DeviceIdentity, SignaturesVerifyOnlyUnderTheSignersKey) {
    MemoryKeyStore store;
    const DeviceIdentity identity = DeviceIdentity::load(store, false);
    const Bytes data = toBytes("hello");
    const Bytes signature = identity.sign(data);
    EXPECT_TRUE(DeviceIdentity::verify(signature, data, identity.publicKey()));
    EXPECT_FALSE(DeviceIdentity::verify(signature, toBytes("hellO"), identity.publicKey()));
    EXPECT_FALSE(DeviceIdentity::verify(signature, data, ByteView(identity.publicKey()).subspan(1)));
    EXPECT_FALSE(DeviceIdentity::verify(Bytes(64, 1), data, identity.publicKey()));
    MemoryKeyStore other;
    EXPECT_FALSE(DeviceIdentity::verify(signature, data, DeviceIdentity::load(other, false).publicKey()));
}
