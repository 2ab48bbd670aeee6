#include "Kelderin/base/Hex.h"
#include "Kelderin/security/Crypto.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/ThrownKind.h"

using testsupport::thrownKind;

using namespace kelderin;
using namespace kelderin::Crypto;

namespace {

Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;
    auto bytes = Hex::decode(compact);
    if (!bytes) throw std::invalid_argument("bad hex in test");
    return *bytes;
}

}  // namespace

TEST(Crypto, Sha256MatchesFips180VectorsWholeAndInPieces) {
    EXPECT_EQ(Hex::encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex::encode(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string_view twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 hasher;
    for (std::size_t i = 0; i < twoBlocks.size(); i += 5) hasher.update(asBytes(twoBlocks.substr(i, 5)));
    EXPECT_EQ(Hex::encode(hasher.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // finish starts the hasher over.
    hasher.update(asBytes("abc"));
    EXPECT_EQ(hasher.finish(), sha256(asBytes("abc")));
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        std::string mac;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), toBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the block is hashed first.
        {Bytes(131, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // An empty key is valid HMAC (value from Python's hmac module).
        {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex::encode(hmacSha256(c.key, c.data)), c.mac);
}

TEST(Crypto, HkdfSha256MatchesRfc5869) {
    // Test case 1.
    EXPECT_EQ(Hex::encode(hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: no salt and no info; an empty salt acts as 32 zero bytes.
    const std::string case3 = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
    EXPECT_EQ(Hex::encode(hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)), case3);
    EXPECT_EQ(Hex::encode(hkdfSha256(Bytes(22, 0x0b), Bytes(32, 0), {}, 42)), case3);
    EXPECT_EQ(hkdfSha256(Bytes(22, 0x0b), {}, {}, 4), hex("8da4e775"));
    EXPECT_EQ(thrownKind<CryptoError>([] { hkdfSha256(Bytes(22, 0x0b), {}, {}, 0); }), CryptoError::Kind::incorrectParameterSize);
    EXPECT_EQ(thrownKind<CryptoError>([] { hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1); }),
              CryptoError::Kind::incorrectParameterSize);
}

TEST(Crypto, X25519MatchesRfc7748AndRefusesBadPeers) {
    const auto alice = X25519PrivateKey::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(Hex::encode(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Hex::encode(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(Hex::encode(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(Hex::encode(bob.sharedSecret(alice.publicKey())), shared);

    const auto fresh = X25519PrivateKey::generate();
    EXPECT_EQ(fresh.sharedSecret(alice.publicKey()), alice.sharedSecret(fresh.publicKey()));
    EXPECT_NE(fresh.publicKey(), X25519PrivateKey::generate().publicKey());

    EXPECT_EQ(thrownKind<CryptoError>([&] { alice.sharedSecret(Bytes(32, 0)); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(thrownKind<CryptoError>([&] { alice.sharedSecret(Bytes(33, 9)); }), CryptoError::Kind::incorrectKeySize);
    EXPECT_EQ(thrownKind<CryptoError>([] { X25519PrivateKey::fromRaw(Bytes(31, 1)); }), CryptoError::Kind::incorrectKeySize);
}

TEST(Crypto, ChaChaPolyMatchesRfc8439AndKeepsNoStateBetweenMessages) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = toBytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    const Bytes expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");

    ChaChaPoly cipher(key);
    Bytes combined = nonce;
    append(combined, expected);
    // Twice on one object: each message must start from the key alone.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cipher.sealCombined(nonce, plaintext, aad), combined);
        EXPECT_EQ(cipher.openCombined(combined, aad), plaintext);
    }

    // Empty plaintext and empty associated data still carry a tag that is checked.
    const Bytes emptyBox = cipher.sealCombined(nonce, {}, {});
    EXPECT_EQ(emptyBox.size(), 28u);
    EXPECT_TRUE(cipher.openCombined(emptyBox, {}).empty());
    EXPECT_EQ(thrownKind<CryptoError>([&] { cipher.openCombined(emptyBox, aad); }), CryptoError::Kind::authenticationFailure);
}

TEST(Crypto, ChaChaPolyRefusesTamperingAndBadSizesThenStillWorks) {
    ChaChaPoly cipher(Bytes(32, 7));
    const Bytes nonce(12, 1);
    const Bytes box = cipher.sealCombined(nonce, toBytes("attack at dawn"), toBytes("ad"));

    for (std::size_t at : {std::size_t{0}, std::size_t{12}, box.size() - 1}) {
        Bytes tampered = box;
        tampered[at] ^= 0x01;
        EXPECT_EQ(thrownKind<CryptoError>([&] { cipher.openCombined(tampered, toBytes("ad")); }), CryptoError::Kind::authenticationFailure)
            << at;
    }
    EXPECT_EQ(thrownKind<CryptoError>([&] { cipher.openCombined(box, toBytes("ae")); }), CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(thrownKind<CryptoError>([&] { ChaChaPoly(Bytes(32, 8)).openCombined(box, toBytes("ad")); }),
              CryptoError::Kind::authenticationFailure);

    // A failed open leaves no unauthenticated plaintext behind.
    Bytes out(box.size() - 28, 0xee);
    Bytes forged = box;
    forged.back() ^= 0x80;
    EXPECT_THROW(cipher.open(ByteView(forged).first(12), ByteView(forged).subspan(12), toBytes("ad"), out), CryptoError);
    EXPECT_EQ(out, Bytes(out.size(), 0));

    EXPECT_EQ(cipher.openCombined(box, toBytes("ad")), toBytes("attack at dawn"));

    EXPECT_EQ(thrownKind<CryptoError>([&] { cipher.openCombined(Bytes(27, 0), {}); }), CryptoError::Kind::incorrectParameterSize);
    EXPECT_EQ(thrownKind<CryptoError>([&] { cipher.sealCombined(Bytes(8, 0), {}, {}); }), CryptoError::Kind::incorrectParameterSize);
    for (std::size_t size : {0, 16, 31, 33})
        EXPECT_EQ(thrownKind<CryptoError>([&] { ChaChaPoly{Bytes(size, 1)}; }), CryptoError::Kind::incorrectKeySize) << size;
}

TEST(Crypto, P256KeysImportAndExportTheirScalar) {
    // Scalar 1 is the generator, so its public key is G itself.
    Bytes one(32, 0);
    one.back() = 1;
    EXPECT_EQ(Hex::encode(P256SigningKey::fromRaw(one).publicKey()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

    // A scalar with a leading zero byte comes back as 32 bytes, not 31.
    Bytes leadingZero = hex("00ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544332211");
    EXPECT_EQ(P256SigningKey::fromRaw(leadingZero).rawRepresentation(), leadingZero);

    const auto generated = P256SigningKey::generate();
    const Bytes raw = generated.rawRepresentation();
    ASSERT_EQ(raw.size(), 32u);
    const auto reloaded = P256SigningKey::fromRaw(raw);
    EXPECT_EQ(reloaded.publicKey(), generated.publicKey());
    EXPECT_TRUE(p256Verify(reloaded.sign(asBytes("x")), asBytes("x"), generated.publicKey()));

    const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    Bytes belowOrder = order;
    belowOrder.back() -= 1;
    EXPECT_NO_THROW(P256SigningKey::fromRaw(belowOrder));
    EXPECT_EQ(thrownKind<CryptoError>([&] { P256SigningKey::fromRaw(order); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(thrownKind<CryptoError>([&] { P256SigningKey::fromRaw(Bytes(32, 0xff)); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(thrownKind<CryptoError>([] { P256SigningKey::fromRaw(Bytes(32, 0)); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(thrownKind<CryptoError>([] { P256SigningKey::fromRaw(Bytes(31, 1)); }), CryptoError::Kind::incorrectKeySize);
}

TEST(Crypto, P256VerifyIsTrueOnlyForAnExactDerSignature) {
    const auto key = P256SigningKey::generate();
    const Bytes data = toBytes("transcript");
    const Bytes signature = key.sign(data);
    ASSERT_EQ(signature[0], 0x30);
    EXPECT_TRUE(p256Verify(signature, data, key.publicKey()));

    Bytes trailing = signature;
    trailing.push_back(0);
    Bytes flipped = signature;
    flipped[flipped.size() - 3] ^= 0x01;
    Bytes offCurve = key.publicKey();
    offCurve.back() ^= 0x01;
    Bytes compressed(key.publicKey().begin(), key.publicKey().begin() + 33);
    compressed[0] = 0x02 | (key.publicKey().back() & 1);
    const struct {
        const char* name;
        Bytes signature, data, publicKey;
    } refused[] = {
        {"other data", signature, toBytes("transcripT"), key.publicKey()},
        {"other key", signature, data, P256SigningKey::generate().publicKey()},
        {"trailing byte", trailing, data, key.publicKey()},
        {"flipped bit", flipped, data, key.publicKey()},
        {"raw 64-byte signature", Bytes(64, 0x11), data, key.publicKey()},
        {"empty signature", {}, data, key.publicKey()},
        {"64-byte public key", signature, data, Bytes(key.publicKey().begin() + 1, key.publicKey().end())},
        {"point off the curve", signature, data, offCurve},
        {"compressed point", signature, data, compressed},
    };
    for (const auto& c : refused) EXPECT_FALSE(p256Verify(c.signature, c.data, c.publicKey)) << c.name;
}

// Our signatures and verification against the openssl tool, so a mistake in how we call the library
// cannot hide behind a round trip through the same mistake.
TEST(Crypto, P256SignaturesInteroperateWithTheOpensslTool) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto path = [&](const char* name) { return dir.filePath(name); };
    auto write = [&](const char* name, ByteView bytes) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    };
    auto run = [&](QStringList arguments) {
        const auto tool = testsupport::runChild("openssl", arguments);
        EXPECT_GE(tool.exitCode, 0) << "openssl did not run";
        return std::pair{tool.exitCode, toBytes(tool.output)};
    };
    const Bytes data = toBytes("signed by one side, checked by the other");
    write("data", data);

    // Ours signs, openssl verifies: the public key goes out as SubjectPublicKeyInfo DER.
    const auto key = P256SigningKey::generate();
    Bytes spki = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    append(spki, key.publicKey());
    write("ours.der", spki);
    write("ours.sig", key.sign(data));
    auto [verifyCode, verifyOutput] = run({"dgst", "-sha256", "-verify", path("ours.der"), "-keyform", "DER",
                                           "-signature", path("ours.sig"), path("data")});
    EXPECT_EQ(verifyCode, 0);
    EXPECT_EQ(toString(verifyOutput), "Verified OK\n");

    // openssl signs, ours verifies.
    ASSERT_EQ(run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path("theirs.pem")}).first, 0);
    ASSERT_EQ(run({"ec", "-in", path("theirs.pem"), "-pubout", "-outform", "DER", "-out", path("theirs.der")}).first, 0);
    ASSERT_EQ(run({"dgst", "-sha256", "-sign", path("theirs.pem"), "-out", path("theirs.sig"), path("data")}).first, 0);
    QFile publicFile(path("theirs.der")), signatureFile(path("theirs.sig"));
    ASSERT_TRUE(publicFile.open(QIODevice::ReadOnly) && signatureFile.open(QIODevice::ReadOnly));
    const Bytes theirSpki = fromQByteArray(publicFile.readAll());
    ASSERT_EQ(theirSpki.size(), 91u);
    const Bytes theirPublicKey(theirSpki.end() - 65, theirSpki.end());
    const Bytes theirSignature = fromQByteArray(signatureFile.readAll());
    EXPECT_TRUE(p256Verify(theirSignature, data, theirPublicKey));
    EXPECT_FALSE(p256Verify(theirSignature, toBytes("something else"), theirPublicKey));
}

TEST(Crypto, RandomBytesAndConstantTimeCompare) {
    const Bytes a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());

    EXPECT_TRUE(equalConstantTime(a, Bytes(a)));
    EXPECT_TRUE(equalConstantTime({}, {}));
    Bytes lastDiffers = a;
    lastDiffers.back() ^= 1;
    EXPECT_FALSE(equalConstantTime(a, lastDiffers));
    EXPECT_FALSE(equalConstantTime(a, ByteView(a).first(31)));
}
