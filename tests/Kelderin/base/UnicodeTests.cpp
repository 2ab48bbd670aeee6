#include "Kelderin/base/Unicode.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // man ZWJ woman ZWJ girl
const std::string flag = "\U0001F1E9\U0001F1EA";                           // regional indicators D E
const std::string eAcute = "e\u0301";
}  // namespace

TEST(Unicode, CountsUserPerceivedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},          {"abc", 3},       {family, 1},           {flag, 1},         {eAcute, 1},
        {"\r\n", 1},      {"\n\r", 2},      {"a\r\nb", 3},         {"\u00e9t\u00e9", 3},
        {family + flag + eAcute + "\r\n", 4}, {"\xff\xfe", 2},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(Unicode::characterCount(text), count) << text;
    EXPECT_EQ(Unicode::scalarCount(family), 5u);
}

TEST(Unicode, CutsAtCharacterBoundaries) {
    const std::string text = "a" + family + eAcute + "b";
    EXPECT_EQ(Unicode::prefixCharacters(text, 0), "");
    EXPECT_EQ(Unicode::prefixCharacters(text, 2), "a" + family);
    EXPECT_EQ(Unicode::prefixCharacters(text, 3), "a" + family + eAcute);
    EXPECT_EQ(Unicode::prefixCharacters(text, 99), text);

    // The family takes 18 bytes: any cut inside it falls back to before it.
    EXPECT_EQ(Unicode::prefixBytes(text, 18), "a");
    EXPECT_EQ(Unicode::prefixBytes(text, 19), "a" + family);
    EXPECT_EQ(Unicode::prefixBytes(text, 21), "a" + family);
    EXPECT_EQ(Unicode::prefixBytes(text, 22), "a" + family + eAcute);
    EXPECT_EQ(Unicode::prefixBytes(text, 0), "");
    EXPECT_EQ(Unicode::prefixBytes(text, 1000), text);
    EXPECT_EQ(Unicode::prefixBytes("ab\r\n", 3), "ab");
    EXPECT_EQ(Unicode::prefixBytes("\u00e9\u00e9", 3), "\u00e9") << "a cut inside a scalar keeps what precedes it";

    EXPECT_EQ(Unicode::prefixScalars(eAcute + "x", 1), "e");
    EXPECT_EQ(Unicode::prefixScalars("\u00e9\u00e9", 1), "\u00e9");
}

TEST(Unicode, DecodesScalarsWithIllFormedBytesReplaced) {
    EXPECT_EQ(Unicode::scalars("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(Unicode::scalars("x\xffy\xe2\x82"), U"x\uFFFDy\uFFFD");
    EXPECT_EQ(Unicode::scalars(""), U"");
}

TEST(Unicode, StripsControlAndFormatScalars) {
    const std::string text = std::string("a\0b", 3) + "\t\n\x7f\u0085\u200D\u200E\uFEFF\u00ADc\u00e9" + family;
    EXPECT_EQ(Unicode::stripControlCharacters(text), "abc\u00e9\U0001F468\U0001F469\U0001F467");
    EXPECT_EQ(Unicode::stripControlCharacters("x\xffy"), "x\uFFFDy");
}

TEST(Unicode, TrimsTheNamedWhitespaceClasses) {
    EXPECT_EQ(Unicode::trimWhitespace(" \t\u00a0\u3000a b\u2003 "), "a b");
    EXPECT_EQ(Unicode::trimWhitespace("\n a \n"), "\n a \n");
    EXPECT_EQ(Unicode::trimWhitespace(" \n a"), "\n a");
    EXPECT_EQ(Unicode::trimWhitespaceAndNewlines("\r\n\u2028 a\u0085\t"), "a");
    EXPECT_EQ(Unicode::trimWhitespaceAndNewlines(" \t "), "");
    // A broken byte is neither, and stops the trim.
    EXPECT_EQ(Unicode::trimWhitespace(" \xff "), "\xff");
    EXPECT_FALSE(Unicode::isWhitespace(U'\u200B'));  // zero-width space is a format character
}

TEST(Unicode, LowercasesAndRepairsText) {
    EXPECT_EQ(Unicode::lowercased("Serious"), "serious");
    EXPECT_EQ(Unicode::lowercased("\u00c9T\u00c9 \u0130"), "\u00e9t\u00e9 i\u0307");

    // Precomposed and decomposed accents, capitals, the dotted capital I and sharp s all fold to plain letters.
    EXPECT_EQ(Unicode::folded("\u00c9CRAN e\u0301cran \u0130stanbul Stra\u00dfe \u00d8 \u65e5"),
              "ecran ecran istanbul strasse \u00f8 \u65e5");

    EXPECT_TRUE(Unicode::isValidUTF8("caf\u00e9" + family));
    for (std::string_view bad : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(Unicode::isValidUTF8(bad)) << bad;
    EXPECT_EQ(Unicode::validUTF8("a\xc3(b\xff"), "a\uFFFD(b\uFFFD");
    EXPECT_EQ(Unicode::validUTF8("ok"), "ok");
}

TEST(Unicode, SplitsIntoCharactersAndComparesByCanonicalEquivalence) {
    const std::string text = "a" + family + "\r\n" + eAcute + flag;
    EXPECT_EQ(Unicode::characters(text), (std::vector<std::string_view>{"a", family, "\r\n", eAcute, flag}));
    EXPECT_TRUE(Unicode::characters("").empty());

    EXPECT_TRUE(Unicode::canonicallyEquivalent("\u00e9", eAcute));
    EXPECT_TRUE(Unicode::canonicallyEquivalent("K", "\u212A"));  // Kelvin sign
    EXPECT_TRUE(Unicode::canonicallyEquivalent("q\u0307\u0323", "q\u0323\u0307"));  // marks in canonical order
    EXPECT_FALSE(Unicode::canonicallyEquivalent("e", eAcute));
    EXPECT_FALSE(Unicode::canonicallyEquivalent("abc", "abC"));
    EXPECT_FALSE(Unicode::canonicallyEquivalent("\uFB01", "fi"));  // a compatibility ligature is not canonical
}
