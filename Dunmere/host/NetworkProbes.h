#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Facts about this computer's network that the host offers a phone: a global IPv6 address for direct
// access from away, and the hardware, IPv4 and broadcast addresses that a Wake-on-LAN packet needs.
// Everything is read from the kernel (netlink, getifaddrs, sysfs); no tool is run, so each call is bounded.
namespace dunmere::NetworkProbes {

using IPv6Bytes = std::array<std::uint8_t, 16>;

// One IPv6 address of an interface with the kernel's IFA_F_* flags.
struct IPv6Address {
    IPv6Bytes address{};
    std::uint32_t flags = 0;
};

// 2000::/3, the global unicast range. A unique-local fd00::/8 address, which Linux also calls scope global,
// is not in it.
bool isGlobalIPv6(const IPv6Bytes& address);
// The same for text: an IPv6 address, optionally with a zone after "%"; anything that does not parse is not.
bool isGlobalIPv6(std::string_view text);

// The address to offer: among global addresses that are not temporary, deprecated, tentative or failed
// duplicate detection, the first stable-privacy one (what other systems call secured), else the first one.
// In compressed text form, without zone.
std::optional<std::string> chooseGlobalIPv6(const std::vector<IPv6Address>& addresses);

// The lines of /proc/net/if_inet6 ("20010db8...0001 02 40 00 80 eth0"). That file shows only the low 8 flag
// bits, so it cannot tell stable-privacy addresses; netlink is asked first.
std::vector<IPv6Address> parseIfInet6(std::string_view text);
// The kernel's addresses by an RTM_GETADDR dump, with full 32-bit flags; none when netlink does not answer
// within a second.
std::optional<std::vector<IPv6Address>> netlinkIPv6Addresses();

// netlink first, /proc/net/if_inet6 under root when netlink fails; none when neither gives a global address.
std::optional<std::string> detectGlobalIPv6(const std::filesystem::path& root = "/");

struct WakeFacts {
    std::string hardware;   // six lower-case hex pairs joined by ":"
    std::string ip;         // dotted IPv4
    std::string broadcast;  // dotted IPv4
    friend bool operator==(const WakeFacts&, const WakeFacts&) = default;
};

// What the interface list says about one interface (getifaddrs, one entry per address family).
struct InterfaceEntry {
    std::string name;
    unsigned flags = 0;  // IFF_*
    enum class Kind { ipv4, link, other } kind = Kind::other;
    std::string ip, broadcast;  // ipv4: numeric texts (broadcast empty when the entry has none)
    std::string hardware;       // link: the six-byte address as text, empty for other lengths
};

// The wake facts from an interface list, with the system files under root telling which interfaces are
// physical Ethernet-type devices (type 1 and a device link; Wi-Fi is one too) and their addresses. Only
// interfaces that are up and broadcast count; a link-local 169.254. address is skipped; names are tried in
// plain text order; the hardware address is sysfs's, else the list's, skipping any that starts "02:00:00".
std::optional<WakeFacts> chooseWakeFacts(const std::vector<InterfaceEntry>& entries, const std::filesystem::path& root);

// The same from this computer's interfaces; none when the list cannot be read or nothing qualifies.
std::optional<WakeFacts> readWakeFacts(const std::filesystem::path& root = "/");

}  // namespace dunmere::NetworkProbes
