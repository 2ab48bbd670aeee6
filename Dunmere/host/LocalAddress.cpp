#include "Dunmere/host/LocalAddress.h"

#include <QNetworkInterface>

namespace dunmere::LocalAddress {

namespace {

QHostAddress unmapped(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);  // also true for ::ffff:a.b.c.d
    if (isIPv4) return QHostAddress(v4);
    QHostAddress plain = address;
    plain.setScopeId(QString());
    return plain;
}

bool inFixedLocalRange(const QHostAddress& address) {
    static const std::pair<QHostAddress, int> ranges[] = {
        {QHostAddress("127.0.0.0"), 8},   {QHostAddress("169.254.0.0"), 16}, {QHostAddress("10.0.0.0"), 8},
        {QHostAddress("172.16.0.0"), 12}, {QHostAddress("192.168.0.0"), 16}, {QHostAddress("::1"), 128},
        {QHostAddress("fe80::"), 10},     {QHostAddress("fc00::"), 7},
    };
    for (const auto& [network, prefix] : ranges) {
        if (address.isInSubnet(network, prefix)) return true;
    }
    return false;
}

}  // namespace

bool isLocal(const QHostAddress& peer, const std::vector<Subnet>& subnets) {
    const QHostAddress address = unmapped(peer);
    if (address.isNull()) return false;
    if (inFixedLocalRange(address)) return true;
    for (const auto& subnet : subnets) {
        // A zero-length prefix would take in every address there is: it says nothing about this network.
        if (subnet.prefixLength <= 0) continue;
        if (address.isInSubnet(unmapped(subnet.address), subnet.prefixLength)) return true;
    }
    return false;
}

std::vector<Subnet> interfaceSubnets() {
    std::vector<Subnet> subnets;
    for (const auto& interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp)) continue;
        for (const auto& entry : interface.addressEntries()) subnets.push_back({entry.ip(), entry.prefixLength()});
    }
    return subnets;
}

}  // namespace dunmere::LocalAddress
