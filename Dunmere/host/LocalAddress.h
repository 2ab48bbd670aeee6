#pragma once

#include <QHostAddress>

#include <vector>

// Which peers the local-network listener answers. It listens on every interface, so on a machine with a
// global address its port is reachable from the internet too; only peers that are plainly on this network may
// reach the admission path, and everyone else is closed before a byte is sent.
namespace dunmere::LocalAddress {

struct Subnet {
    QHostAddress address;
    int prefixLength = 0;
};

// Loopback, link-local, private IPv4 (RFC 1918), unique-local IPv6 (fc00::/7), or inside one of `subnets`.
// An IPv4 peer seen as ::ffff:a.b.c.d is judged as a.b.c.d.
bool isLocal(const QHostAddress& peer, const std::vector<Subnet>& subnets);

// The subnets of this machine's interfaces that are up, as they stand now.
std::vector<Subnet> interfaceSubnets();

}  // namespace dunmere::LocalAddress
