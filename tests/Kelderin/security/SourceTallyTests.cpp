#include "Kelderin/security/SourceTally.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using kelderin::SourceTally;

namespace {

SourceTally::Address source(char name) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, std::uint8_t(name)};
}

// Each row charges sources ('a' to 'd') at the times given, on a tally of half-life 20 s remembering at most
// `bound` sources, then reads every source at `at`.
TEST(SourceTally, CountsWhatEachSourceCostLatelyAndForgetsTheFadedAndTheLeastRecentlyCharged) {
    struct Charge {
        char source;
        double at;
    };
    struct Row {
        const char* name;
        std::vector<Charge> charges;
        double at;
        std::map<char, double> expected;  // sources left out read 0
        std::size_t bound = 8;
    };
    const std::vector<Charge> attack{{'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}};
    const Row rows[] = {
        {"never charged", {}, 0, {}},
        {"charges add up, per source", {{'a', 5}, {'a', 5}, {'b', 5}}, 5, {{'a', 2}, {'b', 1}}},
        {"a count halves every half-life", {{'a', 0}, {'a', 0}, {'a', 0}, {'a', 0}}, 40, {{'a', 1}}},
        {"a charge on a decayed count adds to what is left", {{'a', 0}, {'a', 0}, {'a', 20}}, 20, {{'a', 2}}},
        {"a lone charge lingers just short of a minute", {{'a', 0}}, 59.9, {{'a', std::exp2(-59.9 / 20)}}},
        {"and is gone at a minute", {{'a', 0}}, 60, {}},
        {"a source that kept costing outranks one that cost once, lately", [&] {
             auto charges = attack;
             charges.push_back({'b', 30});
             return charges;
         }(), 30, {{'a', 8 * std::exp2(-1.5)}, {'b', 1}}},
        {"at the bound the least recently charged goes, however much it cost",
         [&] {
             auto charges = attack;
             charges.insert(charges.end(), {{'b', 1}, {'c', 2}, {'d', 3}});
             return charges;
         }(),
         3, {{'b', std::exp2(-2.0 / 20)}, {'c', std::exp2(-1.0 / 20)}, {'d', 1}}, 3},
        {"a charge makes a source the most recent",
         {{'a', 0}, {'b', 1}, {'c', 2}, {'a', 3}, {'d', 4}}, 4,
         {{'a', std::exp2(-4.0 / 20) + std::exp2(-1.0 / 20)}, {'c', std::exp2(-2.0 / 20)}, {'d', 1}}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SourceTally tally(20, row.bound);
        EXPECT_EQ(tally.forgottenAfter(1), 60);
        EXPECT_EQ(tally.forgottenAfter(8), 120);
        for (const Charge& charge : row.charges) tally.charge(source(charge.source), charge.at);
        for (const char name : std::string("abcd")) {
            const auto expected = row.expected.find(name);
            EXPECT_NEAR(tally.tally(source(name), row.at), expected == row.expected.end() ? 0 : expected->second, 1e-9)
                << name;
        }
        EXPECT_LE(tally.sources(), row.bound);
    }
}

// Memory stays bounded by what is still counting: a charge drops the sources that have faded.
TEST(SourceTally, FadedSourcesAreDroppedAtTheNextCharge) {
    SourceTally tally(20, 4096);
    for (std::uint8_t i = 0; i < 200; ++i) tally.charge(source(char(i)), 0);
    EXPECT_EQ(tally.sources(), 200u);
    tally.charge(source('a'), tally.forgottenAfter(1) - 1);
    EXPECT_EQ(tally.sources(), 200u);
    tally.charge(source('b'), tally.forgottenAfter(1));
    EXPECT_EQ(tally.sources(), 2u);
    EXPECT_GT(tally.tally(source('a'), tally.forgottenAfter(1)), 0);
}

}  // namespace
