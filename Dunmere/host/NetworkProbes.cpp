#include "Dunmere/host/NetworkProbes.h"

#include "Dunmere/host/SystemFiles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace dunmere::NetworkProbes {

namespace {

constexpr std::uint32_t disqualifying = IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED;

std::string hexPairs(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A netlink socket that closes itself.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool isGlobalIPv6(const IPv6Bytes& address) { return (address[0] & 0xe0) == 0x20; }

bool isGlobalIPv6(std::string_view text) {
    const std::string address(text.substr(0, text.find('%')));
    IPv6Bytes bytes{};
    return ::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1 && isGlobalIPv6(bytes);
}

std::optional<std::string> chooseGlobalIPv6(const std::vector<IPv6Address>& addresses) {
    const IPv6Address* fallback = nullptr;
    for (const auto& candidate : addresses) {
        if ((candidate.flags & disqualifying) || !isGlobalIPv6(candidate.address)) continue;
        if (candidate.flags & IFA_F_STABLE_PRIVACY) {
            fallback = &candidate;
            break;
        }
        if (!fallback) fallback = &candidate;
    }
    if (!fallback) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, fallback->address.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::vector<IPv6Address> parseIfInet6(std::string_view text) {
    std::vector<IPv6Address> addresses;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string hex, index, prefix, scope, flags, name;
        if (!(fields >> hex >> index >> prefix >> scope >> flags >> name) || hex.size() != 32) continue;
        IPv6Address entry;
        bool valid = hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        for (std::size_t i = 0; valid && i < 16; ++i)
            entry.address[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
        if (!valid || flags.empty() || flags.size() > 8 ||
            flags.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        entry.flags = static_cast<std::uint32_t>(std::stoul(flags, nullptr, 16));
        addresses.push_back(entry);
    }
    return addresses;
}

std::optional<std::vector<IPv6Address>> netlinkIPv6Addresses() {
    NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;
    const timeval timeout{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    std::vector<IPv6Address> addresses;
    // Large enough for any one dump message batch (the kernel fills at most 32 KiB); a cut batch is a failure.
    std::vector<char> storage(65536);
    char* const buffer = storage.data();
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(socket.fd(), buffer, storage.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<std::size_t>(got) > storage.size()) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_DONE) return addresses;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
            const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
            if (message->ifa_family != AF_INET6) continue;
            IPv6Address entry;
            entry.flags = message->ifa_flags;
            bool hasAddress = false;
            auto attributesLength = static_cast<unsigned>(IFA_PAYLOAD(header));
            for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                // IFA_ADDRESS is the interface's own address unless the link is point-to-point, when
                // IFA_LOCAL is; taking IFA_LOCAL first covers both.
                if ((attribute->rta_type == IFA_LOCAL || (attribute->rta_type == IFA_ADDRESS && !hasAddress)) &&
                    RTA_PAYLOAD(attribute) == 16) {
                    std::memcpy(entry.address.data(), RTA_DATA(attribute), 16);
                    hasAddress = true;
                } else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) == 4) {
                    std::memcpy(&entry.flags, RTA_DATA(attribute), 4);
                }
            }
            if (hasAddress) addresses.push_back(entry);
        }
    }
}

std::optional<std::string> detectGlobalIPv6(const std::filesystem::path& root) {
    if (const auto addresses = netlinkIPv6Addresses()) return chooseGlobalIPv6(*addresses);
    const auto text = SystemFiles::read(SystemFiles::under(root, "/proc/net/if_inet6"));
    if (!text) return std::nullopt;
    return chooseGlobalIPv6(parseIfInet6(*text));
}

std::optional<WakeFacts> chooseWakeFacts(const std::vector<InterfaceEntry>& entries,
                                         const std::filesystem::path& root) {
    const auto net = SystemFiles::under(root, "/sys/class/net");
    std::map<std::string, bool> physical;  // by name, asked once each
    const auto isPhysicalEthernet = [&](const std::string& name) {
        const auto [it, added] = physical.try_emplace(name, false);
        if (added) {
            std::error_code error;
            it->second = SystemFiles::readLine(net / name / "type") == "1" &&
                         std::filesystem::exists(net / name / "device", error);
        }
        return it->second;
    };

    std::map<std::string, std::string> hardware;
    std::map<std::string, std::pair<std::string, std::string>> addresses;
    for (const auto& entry : entries) {
        const unsigned needed = IFF_UP | IFF_BROADCAST;
        if (entry.name.empty() || (entry.flags & needed) != needed || (entry.flags & IFF_LOOPBACK) ||
            !isPhysicalEthernet(entry.name))
            continue;
        if (entry.kind == InterfaceEntry::Kind::ipv4) {
            if (entry.ip.empty() || entry.broadcast.empty() || entry.ip.starts_with("169.254.")) continue;
            addresses[entry.name] = {entry.ip, entry.broadcast};
        } else if (entry.kind == InterfaceEntry::Kind::link && !entry.hardware.empty()) {
            hardware[entry.name] = entry.hardware;
        }
    }

    // The map walks names in plain text order: eth0, eth1, eth10, eth2.
    for (const auto& [name, pair] : addresses) {
        std::vector<std::string> candidates;
        if (const auto own = SystemFiles::readLine(net / name / "address"); own && own->size() == 17)
            candidates.push_back(lowercase(*own));
        if (const auto listed = hardware.find(name); listed != hardware.end()) candidates.push_back(listed->second);
        for (const auto& candidate : candidates)
            if (!candidate.starts_with("02:00:00")) return WakeFacts{candidate, pair.first, pair.second};
    }
    return std::nullopt;
}

std::optional<WakeFacts> readWakeFacts(const std::filesystem::path& root) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_name || !item->ifa_addr) continue;
        InterfaceEntry entry;
        entry.name = item->ifa_name;
        entry.flags = item->ifa_flags;
        if (item->ifa_addr->sa_family == AF_INET) {
            char ip[INET_ADDRSTRLEN] = {}, broadcast[INET_ADDRSTRLEN] = {};
            entry.kind = InterfaceEntry::Kind::ipv4;
            if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr, ip, sizeof ip))
                entry.ip = ip;
            const sockaddr* broadcastAddress = (item->ifa_flags & IFF_BROADCAST) ? item->ifa_broadaddr : nullptr;
            if (broadcastAddress && broadcastAddress->sa_family == AF_INET &&
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(broadcastAddress)->sin_addr, broadcast,
                            sizeof broadcast))
                entry.broadcast = broadcast;
        } else if (item->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            entry.kind = InterfaceEntry::Kind::link;
            if (link->sll_halen == 6) entry.hardware = hexPairs(link->sll_addr, 6);
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    if (entries.empty()) return std::nullopt;
    return chooseWakeFacts(entries, root);
}

}  // namespace dunmere::NetworkProbes
