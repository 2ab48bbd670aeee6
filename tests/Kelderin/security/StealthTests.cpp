#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/Hex.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Labels.h"
#include "Kelderin/security/Stealth.h"
#include "support/ThrownKind.h"

#include <gtest/gtest.h>

using testsupport::thrownKind;

using namespace kelderin;

namespace {

constexpr double hostNow = 1'800'000'000.25;

const Bytes keyA(32, 0xa1), keyB(32, 0xb2), keyC(32, 0xc3);

}  // namespace

TEST(Stealth, AKnockOpensUnderTheKeyThatSealedItAndCarriesItsPayload) {
    const Bytes payload = toBytes(R"({"version":2})");
    const Bytes knock = Stealth::knock(payload, keyB, hostNow);
    EXPECT_EQ(knock.size(), 36 + payload.size());
    const Bytes again = Stealth::knock(payload, keyB, hostNow);
    EXPECT_NE(Bytes(knock.begin(), knock.begin() + 12), Bytes(again.begin(), again.begin() + 12));

    // The plaintext is the whole seconds, big-endian, then the payload, sealed with the knock label.
    const Bytes plaintext = Crypto::ChaChaPoly(keyB).openCombined(knock, asBytes(Labels::knock));
    EXPECT_EQ(BigEndian::load<std::uint64_t>(plaintext.data()), 1'800'000'000u);

    ReplayGuard guard(16);
    const Bytes shortKey(31, 0xb2);
    const std::vector<Bytes> keys{keyA, shortKey, keyB, keyC};
    const auto opened = Stealth::openKnock(knock, keys, guard, hostNow);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->linkKey, keyB);
    EXPECT_EQ(opened->payload, payload);

    const std::vector<Bytes> strangers{keyA, keyC};
    EXPECT_FALSE(Stealth::openKnock(Stealth::knock(payload, keyB, hostNow), strangers, guard, hostNow));
    Bytes tampered = Stealth::knock(payload, keyB, hostNow);
    tampered[20] ^= 1;
    EXPECT_FALSE(Stealth::openKnock(tampered, keys, guard, hostNow));
    // Sealed as a reply, it is no knock.
    EXPECT_FALSE(Stealth::openKnock(Stealth::reply(payload, keyB, knock), keys, guard, hostNow));

    for (std::size_t size : {0, 16, 31, 33}) {
        try {
            Stealth::knock(payload, Bytes(size, 1), hostNow);
            ADD_FAILURE() << size;
        } catch (const Stealth::StealthError& e) {
            EXPECT_EQ(e.kind(), Stealth::StealthError::Kind::badKey);
        }
    }
}

TEST(Stealth, RefusesEmptyUntimelyAndReplayedKnocks) {
    const std::vector<Bytes> keys{keyA};
    ReplayGuard guard(4096);
    // Empty payload: 36 bytes that would open, and still refused.
    const Bytes empty = Stealth::knock({}, keyA, hostNow);
    ASSERT_EQ(empty.size(), 36u);
    EXPECT_FALSE(Stealth::openKnock(empty, keys, guard, hostNow));
    EXPECT_FALSE(Stealth::openKnock({}, keys, guard, hostNow));

    constexpr double T = 1'800'000'000;
    const struct {
        double clientTime, hostTime;
        bool accepted;
    } cases[] = {
        {T, T, true}, {T - 90, T, true}, {T + 90, T, true}, {T - 91, T, false}, {T + 91, T, false},
        // The knock carries whole seconds; the host compares them with its own time, fraction included.
        {T - 90, T + 0.5, false}, {T + 90.9, T, true}, {T + 90.9, T - 0.25, false},
    };
    for (const auto& c : cases) {
        ReplayGuard oneSlot(1);
        const Bytes knock = Stealth::knock(toBytes("hi"), keyA, c.clientTime);
        EXPECT_EQ(Stealth::openKnock(knock, keys, oneSlot, c.hostTime).has_value(), c.accepted)
            << std::fixed << c.clientTime << " at " << c.hostTime;
        // A refused knock takes no place in the guard.
        if (!c.accepted) {
            EXPECT_TRUE(oneSlot.admit(Bytes(12, 7), c.hostTime));
        }
    }

    const Bytes knock = Stealth::knock(toBytes("hi"), keyA, hostNow);
    EXPECT_TRUE(Stealth::openKnock(knock, keys, guard, hostNow));
    EXPECT_FALSE(Stealth::openKnock(knock, keys, guard, hostNow + 60));
    EXPECT_TRUE(Stealth::openKnock(Stealth::knock(toBytes("hi"), keyA, hostNow), keys, guard, hostNow));
}

TEST(Stealth, AReplyOpensOnlyForTheKnockItAnswersUnderTheSameKey) {
    const Bytes knock = Stealth::knock(toBytes("client hello"), keyA, hostNow);
    const Bytes otherKnock = Stealth::knock(toBytes("client hello"), keyA, hostNow);
    const Bytes reply = Stealth::reply(toBytes("host hello"), keyA, knock);
    EXPECT_EQ(reply.size(), 28u + 10u);
    EXPECT_EQ(Stealth::openReply(reply, keyA, knock), toBytes("host hello"));
    // The associated data is the 18-byte reply label, then the SHA-256 of the knock as it travelled.
    Bytes associatedData = toBytes("ostrel-reply-v2-ad");
    append(associatedData, Crypto::sha256(knock));
    EXPECT_EQ(Crypto::ChaChaPoly(keyA).openCombined(reply, associatedData), toBytes("host hello"));

    EXPECT_EQ(thrownKind<CryptoError>([&] { Stealth::openReply(reply, keyA, otherKnock); }), CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(thrownKind<CryptoError>([&] { Stealth::openReply(reply, keyB, knock); }), CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(thrownKind<CryptoError>([&] { Stealth::openReply(Bytes(27, 0), keyA, knock); }),
              CryptoError::Kind::incorrectParameterSize);
    EXPECT_EQ(thrownKind<CryptoError>([&] { Stealth::reply(toBytes("x"), Bytes(31, 1), knock); }), CryptoError::Kind::incorrectKeySize);
}

TEST(Stealth, LinkKeyIsHkdfOfTheTranscriptHashWithTheLinkLabel) {
    Bytes transcriptHash(32);
    for (std::size_t i = 0; i < transcriptHash.size(); ++i) transcriptHash[i] = static_cast<std::uint8_t>(i);
    // Computed independently (Python's cryptography package), so both peers' derivations can be checked.
    EXPECT_EQ(Hex::encode(Stealth::linkKey(transcriptHash)),
              "960750127ebb66c1393e14667c6e23abdf082e9cdbba40fe0735e716937f047e");
    EXPECT_NE(Stealth::linkKey(Bytes(32, 1)), Stealth::linkKey(transcriptHash));
}
