#include "Dunmere/host/LocalAddress.h"

#include <gtest/gtest.h>

using dunmere::LocalAddress::isLocal;
using dunmere::LocalAddress::Subnet;

TEST(LocalAddress, AnswersOnlyPeersOnThisNetwork) {
    const std::vector<Subnet> subnets{
        {QHostAddress("100.64.3.7"), 10},              // a carrier-grade NAT interface
        {QHostAddress("2001:db8:1:2::17"), 64},        // a global IPv6 prefix on this link
        {QHostAddress("203.0.113.9"), 32},             // a host route: only itself
        {QHostAddress("198.51.100.1"), 0},             // a default-route entry says nothing
    };
    struct Row {
        const char* peer;
        bool local;
    };
    const Row rows[] = {
        {"127.0.0.1", true},
        {"127.200.1.1", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"169.254.10.20", true},
        {"fe80::1", true},
        {"fe80::1%eth0", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.77.2", true},
        {"::ffff:192.168.1.5", true},
        {"::ffff:10.0.0.1", true},
        {"fd12:3456::1", true},
        {"fc00::1", true},
        {"fe00::1", false},
        {"8.8.8.8", false},
        {"::ffff:8.8.8.8", false},
        {"2606:4700::1111", false},
        {"100.64.0.1", true},       // inside an interface's subnet
        {"100.128.0.1", false},
        {"2001:db8:1:2::99", true},
        {"2001:db8:1:3::99", false},
        {"203.0.113.9", true},
        {"203.0.113.10", false},
        {"198.51.100.2", false},
        {"::", false},
        {"0.0.0.0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.peer);
        const QHostAddress peer(QString::fromLatin1(row.peer));
        ASSERT_FALSE(peer.isNull());
        EXPECT_EQ(isLocal(peer, subnets), row.local);
    }
    EXPECT_FALSE(isLocal(QHostAddress(), subnets));
}

TEST(LocalAddress, ThisMachinesOwnAddressesAreInItsSubnets) {
    const auto subnets = dunmere::LocalAddress::interfaceSubnets();
    ASSERT_FALSE(subnets.empty());
    for (const auto& subnet : subnets) {
        if (subnet.prefixLength > 0) {
            EXPECT_TRUE(isLocal(subnet.address, subnets)) << subnet.address.toString().toStdString();
        }
    }
}
