#pragma once

#include "Kelderin/base/Bytes.h"

#include <string_view>

// What every fuzz target shares. A target defines fuzzOne; the harness feeds it libFuzzer's inputs and, at
// start-up, the target's valid examples, each of which must decode.
namespace fuzzing {

// Runs the parser under test on one input and checks every property that must hold for it. Returns true
// when the input decoded (was accepted), false when it was refused.
bool fuzzOne(kelderin::ByteView input);

// Reports a broken property and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what);

inline void check(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

}  // namespace fuzzing
