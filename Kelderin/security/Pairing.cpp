#include "Kelderin/security/Pairing.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Labels.h"

#include <cstdio>

namespace kelderin::Pairing {

Bytes proof(ByteView secret, ByteView transcriptHash) {
    Bytes message = toBytes(Labels::pairingProof);
    append(message, transcriptHash);
    return Crypto::hmacSha256(secret, message);
}

bool isValidProof(ByteView proof, ByteView secret, ByteView transcriptHash) {
    if (proof.size() != proofSize) return false;
    return Crypto::equalConstantTime(proof, Pairing::proof(secret, transcriptHash));
}

std::string verificationCode(ByteView transcriptHash) {
    const Bytes derived = Crypto::hkdfSha256(transcriptHash, {}, asBytes(Labels::verificationCode), 4);
    const std::uint32_t reduced = BigEndian::load<std::uint32_t>(derived.data()) % 1'000'000u;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u %03u", reduced / 1000, reduced % 1000);
    return digits;
}

}  // namespace kelderin::Pairing
