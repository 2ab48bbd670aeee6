#include "Kelderin/base/Hex.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/PairingGate.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

const Bytes secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes transcript = Crypto::sha256(toBytes("transcript"));
const Bytes otherTranscript = Crypto::sha256(toBytes("another connection"));

Bytes repeated(std::uint8_t a, std::uint8_t b) {
    Bytes out;
    for (int i = 0; i < 16; ++i) out.insert(out.end(), {a, b});
    return out;
}

const Date opened = Date::fromUnixSeconds(1'800'000'000);
PairingInvite invite() { return PairingInvite(secret, Bytes(16, 9), "Mac", Date{opened.sinceReference + 120}); }
Date at(double secondsAfterOpening) { return Date{opened.sinceReference + secondsAfterOpening}; }

}  // namespace

// Fixed values: the labels and the derivation are what both ends of every pairing compute, so they never change.
TEST(Pairing, ProofAndCodeKeepTheirFixedValues) {
    EXPECT_EQ(Hex::encode(Pairing::proof(secret, transcript)),
              "27f0f54e58dd6b0eb702c47e9350181821d772e7c8d63e3022aa9547b49d4430");
    EXPECT_EQ(Pairing::verificationCode(transcript), "796 049");
    // Reduced values below 100000 keep their leading zeros.
    EXPECT_EQ(Pairing::verificationCode(repeated(0x05, 0x00)), "001 862");
    EXPECT_EQ(Pairing::verificationCode(repeated(0x8f, 0x02)), "000 805");
}

TEST(Pairing, OnlyTheProofForThisSecretAndTranscriptIsValid) {
    const Bytes proof = Pairing::proof(secret, transcript);
    EXPECT_TRUE(Pairing::isValidProof(proof, secret, transcript));
    EXPECT_FALSE(Pairing::isValidProof(proof, secret, otherTranscript));
    EXPECT_FALSE(Pairing::isValidProof(proof, Bytes(16, 0), transcript));

    Bytes flipped = proof;
    flipped[31] ^= 0x80;
    Bytes longer = proof;
    longer.push_back(0);
    for (const Bytes& wrong : {flipped, Bytes(proof.begin(), proof.end() - 1), longer, Bytes{}})
        EXPECT_FALSE(Pairing::isValidProof(wrong, secret, transcript)) << wrong.size();
}

TEST(PairingGate, AcceptsOneDeviceAndNothingWithoutAnOpenInvite) {
    PairingGate gate;
    const Bytes proof = Pairing::proof(secret, transcript);
    EXPECT_EQ(gate.check(proof, transcript, at(0)), PairingGate::Outcome::noInvite);
    EXPECT_EQ(gate.attemptsLeft(), 0);

    gate.open(invite());
    EXPECT_EQ(gate.attemptsLeft(), 3);
    EXPECT_EQ(gate.check(proof, transcript, at(1)), PairingGate::Outcome::accepted);
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.check(proof, transcript, at(2)), PairingGate::Outcome::noInvite);

    gate.open(invite());
    gate.clear();
    EXPECT_EQ(gate.check(proof, transcript, at(3)), PairingGate::Outcome::noInvite);
}

TEST(PairingGate, ThreeWrongProofsCloseIt) {
    const Bytes valid = Pairing::proof(secret, transcript);
    const Bytes otherConnection = Pairing::proof(secret, otherTranscript);
    using enum PairingGate::Outcome;

    PairingGate gate;
    gate.open(invite());
    EXPECT_EQ(gate.check(otherConnection, transcript, at(1)), wrongCode);
    EXPECT_EQ(gate.check(Bytes(5, 1), transcript, at(2)), wrongCode);
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(gate.check(valid, transcript, at(3)), accepted);

    gate.open(invite());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(gate.check(otherConnection, transcript, at(1)), wrongCode);
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(gate.check(otherConnection, transcript, at(1)), wrongCode);
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.check(valid, transcript, at(2)), noInvite);

    // A new invite restores every attempt, and the old one is gone.
    gate.open(invite());
    gate.check(otherConnection, transcript, at(1));
    gate.check(otherConnection, transcript, at(1));
    PairingInvite next = invite();
    next.secret = Bytes(16, 0x42);
    gate.open(next);
    EXPECT_EQ(gate.attemptsLeft(), 3);
    EXPECT_EQ(gate.check(valid, transcript, at(2)), wrongCode);
    EXPECT_EQ(gate.check(Pairing::proof(next.secret, transcript), transcript, at(3)), accepted);
}

TEST(PairingGate, AnExpiredInviteClosesEvenWithAValidProof) {
    const Bytes valid = Pairing::proof(secret, transcript);
    PairingGate gate;
    gate.open(invite());
    EXPECT_EQ(gate.check(valid, transcript, at(120)), PairingGate::Outcome::expired);
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.check(valid, transcript, at(121)), PairingGate::Outcome::noInvite);

    gate.open(invite());
    EXPECT_EQ(gate.check(valid, transcript, at(119.999)), PairingGate::Outcome::accepted);
}
