// A host's reply as the client opens it, under the fixed link key and bound to the fixed knock the seeds
// answer: refused with a crypto error, or opened to a payload that replies and opens again.
#include "Harness.h"
#include "StealthKeys.h"

#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Stealth.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    Bytes payload;
    try {
        payload = Stealth::openReply(input, stealthLinkKey(), stealthKnock());
    } catch (const CryptoError& error) {
        const auto expected = input.size() < 28 ? CryptoError::Kind::incorrectParameterSize
                                                : CryptoError::Kind::authenticationFailure;
        check(error.kind() == expected, "a refused reply gave the wrong error");
        return false;
    }
    const Bytes again = Stealth::reply(payload, stealthLinkKey(), stealthKnock());
    check(Stealth::openReply(again, stealthLinkKey(), stealthKnock()) == payload,
          "the payload of an opened reply does not reply again");
    return true;
}
