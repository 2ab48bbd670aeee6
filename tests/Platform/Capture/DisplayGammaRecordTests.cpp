// The record of replaced ramps that a curtain keeps in the runtime folder: what a later start reads back after
// the host died. It is read from a file anyone of this user could have written, so nothing malformed passes.
#include "Platform/Capture/DisplayGamma.h"

#include <gtest/gtest.h>

using platform::DisplayGamma;

namespace {

DisplayGamma::Saved twoRamps() {
    DisplayGamma::Ramp warm = DisplayGamma::linear(256);
    for (auto& value : warm.blue) value = std::uint16_t(value / 2);
    return {{63, DisplayGamma::linear(256)}, {64, warm}};
}

}  // namespace

TEST(DisplayGammaRecord, ReadsBackWhatItWrote) {
    const auto bytes = DisplayGamma::encodeRecord(4242, twoRamps());
    EXPECT_EQ(bytes.size(), 12u + 2 * (8 + 256 * 6));
    const auto read = DisplayGamma::decodeRecord(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, 4242);
    EXPECT_EQ(read->second, twoRamps());
}

TEST(DisplayGammaRecord, RefusesWhatItDidNotWrite) {
    const auto good = DisplayGamma::encodeRecord(7, twoRamps());
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"another magic", changed(0, 'X')},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"a byte too many", [&] {
             auto bytes = good;
             bytes.push_back(0);
             return bytes;
         }()},
        {"more ramps than it holds", changed(11, 3)},
        {"more ramps than any machine has", changed(10, 1)},      // 258
        {"a ramp of no entries", [&] {
             auto bytes = DisplayGamma::encodeRecord(7, {});
             bytes[11] = 1;
             bytes.insert(bytes.end(), {0, 0, 0, 63, 0, 0, 0, 0});
             return bytes;
         }()},
        {"a ramp larger than any", changed(12 + 4, 1)},           // 16,777,472 entries
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayGamma::decodeRecord(c.bytes), std::nullopt) << c.what;
}
