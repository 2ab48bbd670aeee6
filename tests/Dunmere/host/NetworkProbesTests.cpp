#include "Dunmere/host/NetworkProbes.h"
#include "Dunmere/host/SystemFiles.h"
#include "FixtureTree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>

using namespace dunmere::NetworkProbes;
using testsupport::hostFixture;

namespace {

IPv6Address address(const char* text, std::uint32_t flags = IFA_F_PERMANENT) {
    IPv6Address entry;
    entry.flags = flags;
    EXPECT_EQ(::inet_pton(AF_INET6, text, entry.address.data()), 1) << text;
    return entry;
}

}  // namespace

TEST(NetworkProbes, GlobalMeansTwoThousandSlashThree) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2001:db8::1", true},  {"2000::", true},        {"3fff:ffff::1", true}, {"4000::1", false},
        {"1fff::1", false},     {"fd00::1", false},      {"fe80::1%en0", false}, {"2001:db8::1%eth0", true},
        {"::1", false},         {"::ffff:1.2.3.4", false}, {"2001:db8::g", false}, {"", false},
        {"%eth0", false},       {"192.0.2.1", false},
    };
    for (const auto& [text, global] : cases) EXPECT_EQ(isGlobalIPv6(std::string_view(text)), global) << text;
}

TEST(NetworkProbes, ChoosesTheFirstStablePrivacyAddressElseTheFirstUsableOne) {
    struct Case {
        std::vector<IPv6Address> addresses;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        // Stable-privacy wins even when an earlier global address stands before it.
        {{address("2001:db8::1"), address("2001:db8::2", IFA_F_STABLE_PRIVACY)}, "2001:db8::2"},
        // Two plain ones: the first.
        {{address("2001:db8::1"), address("2001:db8::2")}, "2001:db8::1"},
        // A temporary address is never chosen, even as the only global one.
        {{address("2001:db8::7", IFA_F_TEMPORARY | IFA_F_STABLE_PRIVACY)}, std::nullopt},
        {{address("2001:db8::3", IFA_F_DEPRECATED), address("2001:db8::4", IFA_F_TENTATIVE),
          address("2001:db8::5", IFA_F_DADFAILED), address("2001:db8::6")},
         "2001:db8::6"},
        // Unique-local and link-local addresses are not global, stable-privacy or not.
        {{address("fd00::1", IFA_F_STABLE_PRIVACY), address("fe80::1", IFA_F_STABLE_PRIVACY)}, std::nullopt},
        // An address that takes no part in duplicate detection is still usable.
        {{address("2001:db8:0:0:0:0:0:a", IFA_F_NODAD)}, "2001:db8::a"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(chooseGlobalIPv6(cases[i].addresses), cases[i].chosen) << i;
}

TEST(NetworkProbes, ReadsProcNetIfInet6) {
    // The kernel's own lines from a namespace with temporary, tentative, unique-local, failed-duplicate,
    // deprecated and link-local addresses beside the one usable address.
    const auto text = dunmere::SystemFiles::read(hostFixture("if_inet6"));
    ASSERT_TRUE(text);
    const auto addresses = parseIfInet6(*text);
    ASSERT_EQ(addresses.size(), 9u);
    EXPECT_EQ(addresses[1].flags, unsigned(IFA_F_TEMPORARY | IFA_F_TENTATIVE));
    EXPECT_EQ(addresses[7].flags, unsigned(IFA_F_PERMANENT | IFA_F_DEPRECATED | IFA_F_NODAD));
    EXPECT_EQ(chooseGlobalIPv6(addresses), "2001:db8:1::10");

    EXPECT_TRUE(parseIfInet6("zz010db8000100000000000000000010 03 40 00 82 v0\n"
                             "20010db8 03 40 00 82 v0\n"
                             "20010db8000100000000000000000010 03 40 00\n"
                             "20010db8000100000000000000000010 03 40 00 zz v0\n")
                    .empty());
}

TEST(NetworkProbes, NetlinkListsThisMachinesAddresses) {
    // Loopback's ::1 is always there while IPv6 is on; its flags say permanent.
    const auto addresses = netlinkIPv6Addresses();
    ASSERT_TRUE(addresses);
    IPv6Bytes loopback{};
    loopback[15] = 1;
    const bool found = std::any_of(addresses->begin(), addresses->end(), [&](const IPv6Address& entry) {
        return entry.address == loopback && (entry.flags & IFA_F_PERMANENT);
    });
    EXPECT_TRUE(found);
}

TEST(NetworkProbes, WakeFactsComeFromUpBroadcastPhysicalInterfacesInNameOrder) {
    using Kind = InterfaceEntry::Kind;
    const unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    const auto ipv4 = [](std::string name, unsigned flags, std::string ip, std::string broadcast) {
        InterfaceEntry entry;
        entry.name = std::move(name);
        entry.flags = flags;
        entry.kind = Kind::ipv4;
        entry.ip = std::move(ip);
        entry.broadcast = std::move(broadcast);
        return entry;
    };
    const auto link = [](std::string name, unsigned flags, std::string hardware) {
        InterfaceEntry entry;
        entry.name = std::move(name);
        entry.flags = flags;
        entry.kind = Kind::link;
        entry.hardware = std::move(hardware);
        return entry;
    };
    // In the laptop fixture enp3s0 and wlp2s0 are physical (wlp2s0's own address is 02:00:00:00:00:00),
    // veth1 is virtual and lo is loopback.
    const auto wired = ipv4("enp3s0", up, "192.168.1.20", "192.168.1.255");
    const auto wireless = ipv4("wlp2s0", up, "10.0.0.5", "10.0.0.255");
    const auto wirelessLink = link("wlp2s0", up, "a4:5e:60:01:02:03");
    struct Case {
        std::vector<InterfaceEntry> entries;
        std::optional<WakeFacts> facts;
    };
    const std::vector<Case> cases = {
        {{link("lo", IFF_UP | IFF_LOOPBACK, "00:00:00:00:00:00"), wirelessLink, wireless, wired,
          link("enp3s0", up, "3c:97:0e:12:34:56")},
         WakeFacts{"3c:97:0e:12:34:56", "192.168.1.20", "192.168.1.255"}},  // sysfs's address, lower-cased
        {{ipv4("enp3s0", up, "169.254.10.20", "169.254.255.255"), wireless, wirelessLink},
         WakeFacts{"a4:5e:60:01:02:03", "10.0.0.5", "10.0.0.255"}},
        {{ipv4("enp3s0", IFF_BROADCAST, "192.168.1.20", "192.168.1.255"), wireless, wirelessLink},
         WakeFacts{"a4:5e:60:01:02:03", "10.0.0.5", "10.0.0.255"}},
        // A later address of the same interface replaces the earlier one.
        {{wired, ipv4("enp3s0", up, "192.168.1.21", "192.168.1.255")},
         WakeFacts{"3c:97:0e:12:34:56", "192.168.1.21", "192.168.1.255"}},
        {{ipv4("wlp2s0", IFF_UP, "10.0.0.5", "")}, std::nullopt},
        {{ipv4("wlp2s0", up, "10.0.0.5", "")}, std::nullopt},
        {{wireless, link("wlp2s0", up, "02:00:00:aa:bb:cc")}, std::nullopt},
        {{wireless}, std::nullopt},
        {{ipv4("veth1", up, "192.168.50.1", "192.168.50.255"), link("veth1", up, "9a:0b:0c:0d:0e:0f")}, std::nullopt},
        {{ipv4("eth9", up, "192.168.9.9", "192.168.9.255")}, std::nullopt},  // no such interface in sysfs
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(chooseWakeFacts(cases[i].entries, hostFixture("laptop")), cases[i].facts) << "case " << i;
}
