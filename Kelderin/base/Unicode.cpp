#include "Kelderin/base/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kelderin::Unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr char32_t illFormed = 0xFFFFFFFF;

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The scalar at `offset`, advancing it; an ill-formed sequence gives `illFormed` and skips its longest
// well-formed-looking start (at least one byte), as the WHATWG decoder does.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - offset));
    std::int32_t used = 0;
    UChar32 scalar;
    U8_NEXT(bytesOf(text) + offset, used, length, scalar);
    offset += static_cast<std::size_t>(used);
    return scalar < 0 ? illFormed : static_cast<char32_t>(scalar);
}

// The scalar that ends at `end`, moving it back; `illFormed` when the bytes before it are not one scalar.
char32_t previousScalar(std::string_view text, std::size_t& end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t offset = start;
    const char32_t scalar = nextScalar(text.substr(0, end), offset);
    if (scalar == illFormed || offset != end) return illFormed;
    end = start;
    return scalar;
}

void appendScalar(std::string& out, char32_t scalar) {
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Walks the character boundaries of one text with this thread's break iterator (creating one is costly).
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text) : iterator_(threadIterator()) {
        // Break positions are 32-bit: texts beyond 2 GiB are seen up to there.
        const auto length = static_cast<std::int64_t>(
            std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.data(), length, &status);
        iterator_.setText(&text_, status);
        if (U_FAILURE(status)) throw std::runtime_error("Cannot walk the characters of a text");
    }
    ~CharacterBoundaries() { utext_close(&text_); }
    CharacterBoundaries(const CharacterBoundaries&) = delete;
    CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

    // The next boundary after the current one, or nothing at the end.
    std::optional<std::size_t> next() { return position(iterator_.next()); }
    // The last boundary at or before `offset`.
    std::size_t atOrBefore(std::size_t offset) {
        // ICU moves an offset inside a multi-byte scalar back to that scalar's start before it looks for
        // the preceding boundary, which would skip the start itself: take the start first.
        utext_setNativeIndex(&text_, static_cast<std::int64_t>(offset));
        const auto start = static_cast<std::int32_t>(utext_getNativeIndex(&text_));
        if (iterator_.isBoundary(start)) return static_cast<std::size_t>(start);
        return position(iterator_.preceding(start)).value_or(0);
    }

private:
    static std::optional<std::size_t> position(std::int32_t boundary) {
        if (boundary == icu::BreakIterator::DONE) return std::nullopt;
        return static_cast<std::size_t>(boundary);
    }

    static icu::BreakIterator& threadIterator() {
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> created(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !created) throw std::runtime_error("ICU has no character break iterator");
            return created;
        }();
        return *iterator;
    }

    icu::BreakIterator& iterator_;
    UText text_ = UTEXT_INITIALIZER;
};

template <typename Keep>
std::string_view trimmed(std::string_view text, Keep isTrimmed) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isTrimmed(nextScalar(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t previous = end;
        if (!isTrimmed(previousScalar(text, previous))) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        // In ASCII only CR LF joins two bytes into one character.
        std::size_t pairs = 0;
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i - 1] == '\r' && text[i] == '\n') ++pairs;
        return text.size() - pairs;
    }
    CharacterBoundaries boundaries(text);
    std::size_t count = 0;
    while (boundaries.next()) ++count;
    return count;
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return text.substr(0, 0);
    CharacterBoundaries boundaries(text);
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        const auto next = boundaries.next();
        if (!next) break;
        end = *next;
    }
    return text.substr(0, end);
}

std::string_view prefixBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    CharacterBoundaries boundaries(text);
    return text.substr(0, boundaries.atOrBefore(maxBytes));
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    CharacterBoundaries boundaries(text);
    std::size_t start = 0;
    while (const auto end = boundaries.next()) {
        out.push_back(text.substr(start, *end - start));
        start = *end;
    }
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no NFD normalizer");
    const auto decomposed = [&](std::string_view text) {
        const auto length = static_cast<std::int32_t>(
            std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
        return nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length)), status);
    };
    const icu::UnicodeString left = decomposed(a);
    const icu::UnicodeString right = decomposed(b);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot normalize a text");
    return left == right;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) nextScalar(text, offset);
    return count;
}

std::string_view prefixScalars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) nextScalar(text, offset);
    return text.substr(0, offset);
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t scalar = nextScalar(text, offset);
        out.push_back(scalar == illFormed ? replacement : scalar);
    }
    return out;
}

std::string stripControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t scalar = nextScalar(text, offset);
        if (scalar == illFormed) {
            appendScalar(out, replacement);
            continue;
        }
        const auto type = u_charType(static_cast<UChar32>(scalar));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        out.append(text.substr(start, offset - start));
    }
    return out;
}

bool isWhitespace(char32_t scalar) {
    return scalar == U'\t' || (scalar != illFormed && u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR);
}

bool isNewline(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

std::string_view trimWhitespace(std::string_view text) { return trimmed(text, isWhitespace); }

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trimmed(text, [](char32_t scalar) { return isWhitespace(scalar) || isNewline(scalar); });
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string valid = validUTF8(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string folded(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(validUTF8(text));
    unicode.foldCase();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot load the Unicode normalization data");
    const icu::UnicodeString decomposed = decompose->normalize(unicode, status);
    icu::UnicodeString bare;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(i);
        if (u_charType(scalar) != U_NON_SPACING_MARK) bare.append(scalar);
        i += U16_LENGTH(scalar);
    }
    const icu::UnicodeString composed = compose->normalize(bare, status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot normalize a text");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    for (std::size_t offset = 0; offset < bytes.size();)
        if (nextScalar(bytes, offset) == illFormed) return false;
    return true;
}

std::string validUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t offset = 0; offset < bytes.size();) {
        const std::size_t start = offset;
        const char32_t scalar = nextScalar(bytes, offset);
        if (scalar == illFormed) appendScalar(out, replacement);
        else out.append(bytes.substr(start, offset - start));
    }
    return out;
}

}  // namespace kelderin::Unicode
