#pragma once

#include "Dunmere/ClientService.h"
#include "support/ScriptedMac.h"

#include <stdexcept>
#include <string>

namespace testsupport {

// The viewer trusts the Mac as it does after pairing with it.
inline void pairWith(dunmere::ClientService& service, const ScriptedMac& mac) {
    service.trust().add(mac.trusted());
    service.paired = service.trust().devices();
}

// The viewer's paired Mac of that name.
inline kelderin::TrustedDevice pairedMac(const dunmere::ClientService& service, const std::string& name) {
    for (const auto& mac : service.paired())
        if (mac.name() == name) return mac;
    throw std::logic_error("not paired: " + name);
}

}  // namespace testsupport
