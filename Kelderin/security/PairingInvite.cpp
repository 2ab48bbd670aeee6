#include "Kelderin/security/PairingInvite.h"

#include "Kelderin/base/Base64.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/DeviceIdentity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace kelderin {
namespace {

constexpr std::string_view linkScheme = "farlink";
constexpr std::string_view linkHost = "pair";
constexpr std::string_view linkVersion = "2";

bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isDelimiter(char c) { return std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos; }

int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percentEncoded(std::string_view value) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char c : value) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// Only characters a URI may hold, and every "%" starting a complete escape. Raw spaces, non-ASCII bytes and
// broken escapes make the link unreadable, as they would for any strict URL parser.
bool isWellFormedURI(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            i += 2;
        } else if (!isUnreserved(text[i]) && !isDelimiter(text[i])) {
            return false;
        }
    }
    return true;
}

// Only for text that passed isWellFormedURI. "+" stays "+": this is URL decoding, not form decoding.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Components {
    std::string_view scheme;
    std::string_view host;
    std::string_view query;
};

// scheme "://" [userinfo "@"] host [":" port] [path] "?" query ["#" fragment], taken apart on the raw text
// so that scheme and host keep their case. A link without a host or a query has nothing we could read.
std::optional<Components> splitURL(std::string_view url) {
    if (!isWellFormedURI(url)) return std::nullopt;
    url = url.substr(0, url.find('#'));

    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    const bool schemeChars = std::ranges::all_of(
        scheme, [](char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.'; });
    if (!schemeChars) return std::nullopt;

    std::string_view rest = url.substr(colon + 1);
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos || !rest.starts_with("//")) return std::nullopt;
    const std::string_view query = rest.substr(question + 1);
    rest = rest.substr(2, question - 2);

    std::string_view host = rest.substr(0, rest.find('/'));
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, host.find(':'));
    return Components{scheme, host, query};
}

// The value of the first item with this name; nothing when there is none or it has no "=".
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (percentDecoded(item.substr(0, equals)) == name) {
            if (equals == std::string_view::npos) return std::nullopt;
            return percentDecoded(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Base64URL with or without its padding, read through the strict standard decoder.
std::optional<Bytes> decodeSixteenBytes(std::string text) {
    std::ranges::replace(text, '-', '+');
    std::ranges::replace(text, '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    auto bytes = Base64::decode(text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    return bytes;
}

// The whole text as one C-locale strtod number, without leading white space; a NaN or an infinity would be
// an invite that never expires.
std::optional<double> parseSeconds(const std::string& text) {
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos)
        return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const double seconds = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size() || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

std::string wholeSeconds(double seconds) {
    char digits[400];  // the longest finite double written in full
    const double whole = std::trunc(seconds) + 0.0;  // + 0.0 turns -0 into 0
    const auto result = std::to_chars(digits, digits + sizeof digits, whole, std::chars_format::fixed, 0);
    return std::string(digits, result.ptr);
}

}  // namespace

PairingInvite::PairingInvite(Bytes secret, Bytes hostKeyHash, std::string hostName, Date expires)
    : secret(std::move(secret)), hostKeyHash(std::move(hostKeyHash)), hostName(std::move(hostName)),
      expires(expires) {}

PairingInvite::PairingInvite(const DeviceIdentity& identity, std::string_view hostName, Date now)
    : PairingInvite(Crypto::randomBytes(secretSize), hostKeyHashOf(identity.publicKey()), linkName(hostName),
                    Date{now.sinceReference + lifetime}) {}

std::string PairingInvite::linkName(std::string_view hostName) {
    const std::string valid = Unicode::validUTF8(hostName);
    if (valid.empty()) return std::string(defaultHostName);
    return std::string(Unicode::prefixCharacters(valid, maxNameCharacters));
}

Bytes PairingInvite::hostKeyHashOf(ByteView publicKey) {
    Bytes digest = Crypto::sha256(publicKey);
    digest.resize(hostKeyHashSize);
    return digest;
}

std::string PairingInvite::url() const {
    std::string out(linkScheme);
    out.append("://").append(linkHost);
    out.append("?v=").append(linkVersion);
    out.append("&s=").append(percentEncoded(Base64::encodeURL(secret)));
    out.append("&k=").append(percentEncoded(Base64::encodeURL(hostKeyHash)));
    out.append("&n=").append(percentEncoded(hostName));
    out.append("&e=").append(wholeSeconds(expires.unixSeconds()));
    return out;
}

std::optional<PairingInvite> PairingInvite::fromURL(std::string_view url) {
    const auto parts = splitURL(url);
    if (!parts || parts->scheme != linkScheme || parts->host != linkHost) return std::nullopt;

    const auto version = queryValue(parts->query, "v");
    if (version != linkVersion) return std::nullopt;

    const auto secretText = queryValue(parts->query, "s");
    const auto keyHashText = queryValue(parts->query, "k");
    if (!secretText || !keyHashText) return std::nullopt;
    auto secret = decodeSixteenBytes(*secretText);
    auto keyHash = decodeSixteenBytes(*keyHashText);
    if (!secret || !keyHash) return std::nullopt;

    auto name = queryValue(parts->query, "n");
    if (!name || name->empty() || !Unicode::isValidUTF8(*name) ||
        Unicode::characterCount(*name) > maxNameCharacters)
        return std::nullopt;

    const auto expiryText = queryValue(parts->query, "e");
    const auto seconds = expiryText ? parseSeconds(*expiryText) : std::nullopt;
    if (!seconds) return std::nullopt;

    return PairingInvite(std::move(*secret), std::move(*keyHash), std::move(*name), Date::fromUnixSeconds(*seconds));
}

}  // namespace kelderin
