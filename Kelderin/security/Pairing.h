#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstddef>
#include <string>

// What a joining device sends to show it holds an invite's secret, and the code both sides show the user.
// Both are bound to the transcript hash of the connection the pairing runs over, so neither can be carried
// to another connection.
namespace kelderin::Pairing {

inline constexpr std::size_t proofSize = 32;

// HMAC-SHA256 under the invite secret over the pairing-proof label and the transcript hash.
Bytes proof(ByteView secret, ByteView transcriptHash);
// Recomputes the proof and compares in constant time; a proof of any other length is false.
bool isValidProof(ByteView proof, ByteView secret, ByteView transcriptHash);
// Six decimal digits shown as "012 345".
std::string verificationCode(ByteView transcriptHash);

}  // namespace kelderin::Pairing
