#include "Kelderin/routes/Relay.h"

#include "Kelderin/base/Hex.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Labels.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kelderin::Relay {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A base URL taken apart: scheme "ws" or "wss", the authority (any user part, the host, any port), the path,
// and what follows it (query and fragment).
struct BaseURL {
    std::string scheme;
    std::string_view userInfo;  // with its '@', or empty
    std::string host;           // lower case; an IPv6 address keeps its brackets
    std::string_view port;      // with its ':', or empty
    std::string_view path;
    std::string_view tail;

    static std::optional<BaseURL> parse(std::string_view text) {
        BaseURL url;
        const auto schemeEnd = text.find("://");
        if (schemeEnd == std::string_view::npos) return std::nullopt;
        url.scheme = lower(text.substr(0, schemeEnd));
        if (url.scheme != "ws" && url.scheme != "wss") return std::nullopt;
        text.remove_prefix(schemeEnd + 3);
        std::string_view authority = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
        text.remove_prefix(authority.size());
        const auto pathEnd = std::min(text.find_first_of("?#"), text.size());
        url.path = text.substr(0, pathEnd);
        url.tail = text.substr(pathEnd);
        // Readers disagree on a backslash there (some take it for a '/'), so it makes no address.
        if (authority.find('\\') != std::string_view::npos) return std::nullopt;
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userInfo = authority.substr(0, at + 1);
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            in6_addr address;
            if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) != 1)
                return std::nullopt;
        } else {
            host = authority.substr(0, std::min(authority.find(':'), authority.size()));
            const auto hostChar = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; };
            if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return std::nullopt;
        }
        url.host = lower(host);
        url.port = authority.substr(host.size());
        if (!url.port.empty()) {
            const auto digits = url.port.substr(1);
            if (url.port[0] != ':' || digits.size() > 5 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
                (!digits.empty() && std::stoi(std::string(digits)) > 65535))
                return std::nullopt;
        }
        return url;
    }

    // localhost, 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
    bool isLoopback() const {
        if (host == "localhost") return true;
        if (host.starts_with('[')) {
            in6_addr address;
            ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address);
            return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
        }
        in_addr address;
        return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
               reinterpret_cast<const std::uint8_t*>(&address.s_addr)[0] == 127;
    }
};

// Percent-encodes all but the unreserved characters, so a room or role stays one path segment.
std::string pathSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<BaseURL> usableBase(std::string_view baseURL) {
    auto url = BaseURL::parse(baseURL);
    if (!url || (url->scheme == "ws" && !url->isLoopback())) return std::nullopt;
    return url;
}

}  // namespace

bool isSetUp(std::string_view baseURL) { return usableBase(baseURL).has_value(); }

std::string roomID(ByteView linkKey) {
    const auto label = reinterpret_cast<const std::uint8_t*>(Labels::relayRoom.data());
    return Hex::encode(Crypto::hmacSha256(linkKey, ByteView(label, Labels::relayRoom.size())));
}

std::optional<std::string> url(std::string_view baseURL, std::string_view room, Role role) {
    const auto base = usableBase(baseURL);
    if (!base) return std::nullopt;
    std::string_view path = base->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string address = base->scheme + "://";
    address.append(base->userInfo).append(base->host).append(base->port).append(path);
    address.append("/v1/").append(pathSegment(room)).append("/").append(rawValue(role));
    address.append(base->tail);
    return address;
}

std::shared_ptr<WebSocketByteLink> makeLink(std::string_view baseURL, std::string_view room, Role role) {
    const auto address = url(baseURL, room, role);
    return address ? WebSocketByteLink::create(*address) : nullptr;
}

}  // namespace kelderin::Relay
