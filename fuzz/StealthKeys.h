#pragma once

#include "Kelderin/base/Bytes.h"

// The fixed link key, clock and knock under which the knock and reply seeds were sealed, so that they open.
namespace fuzzing {

inline const kelderin::Bytes& stealthLinkKey() {
    static const kelderin::Bytes key(32, 0x5a);
    return key;
}

// Seconds since 1970 when the knock seeds were sealed.
inline constexpr double stealthNow = 1'800'000'000.0;

// The knock the reply seeds answer. A reply binds only its digest, so any fixed bytes serve.
inline const kelderin::Bytes& stealthKnock() {
    static const kelderin::Bytes knock(64, 0x4e);
    return knock;
}

}  // namespace fuzzing
