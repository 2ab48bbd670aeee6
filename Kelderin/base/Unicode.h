#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one place that counts, cuts and cleans text. All text is UTF-8; ill-formed bytes count as one
// replacement character each, so no input makes these functions fail.
namespace kelderin::Unicode {

// User-perceived characters (extended grapheme clusters): a ZWJ family, a flag, "e" + U+0301 and CR LF
// are one character each.
std::size_t characterCount(std::string_view text);
// The first `count` characters (all of the text when it has fewer).
std::string_view prefixCharacters(std::string_view text, std::size_t count);
// The longest prefix of at most `maxBytes` bytes that ends at a character boundary.
std::string_view prefixBytes(std::string_view text, std::size_t maxBytes);
// The text cut into its characters, in order.
std::vector<std::string_view> characters(std::string_view text);
// Whether two texts are canonically equivalent, as "\u00e9" and "e" + U+0301 are.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Unicode scalars (code points).
std::size_t scalarCount(std::string_view text);
std::string_view prefixScalars(std::string_view text, std::size_t count);
// The text's scalars in order, each ill-formed sequence as U+FFFD.
std::u32string scalars(std::string_view text);

// Removes every scalar of general category Cc (control) or Cf (format), such as U+0000, U+0085, U+200D,
// U+200E and U+FEFF.
std::string stripControlCharacters(std::string_view text);

// White space: tab and the space separators (category Zs: U+0020, U+00A0, U+2003, U+3000...), no line breaks.
bool isWhitespace(char32_t scalar);
// Line breaks: U+000A...U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t scalar);
std::string_view trimWhitespace(std::string_view text);
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view text);
// Case- and accent-insensitive form for searching, independent of the user's locale: "Écran" and "ecran"
// fold alike. Full case folding ("Straße" folds like "strasse"), then every nonspacing mark is dropped.
std::string folded(std::string_view text);

bool isValidUTF8(std::string_view bytes);
// Bytes from the operating system (file names, tool output) as valid UTF-8: each ill-formed sequence
// becomes U+FFFD.
std::string validUTF8(std::string_view bytes);

}  // namespace kelderin::Unicode
