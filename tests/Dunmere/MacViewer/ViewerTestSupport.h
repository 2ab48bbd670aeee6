#pragma once

#include "Dunmere/ClientService.h"
#include "Kelderin/link/MemoryLink.h"
#include "Platform/Bonjour/ServiceBrowser.h"
#include "support/ScriptedMac.h"

#include <stdexcept>
#include <string>

namespace testsupport {

// A link that is refused as soon as it starts, as a dial to a Mac that is not there.
class RefusedLink final : public kelderin::MemoryLink {
public:
    void start(std::shared_ptr<kelderin::Queue> queue, StateHandler onState, ViabilityHandler onViability) override {
        MemoryLink::start(std::move(queue), std::move(onState), std::move(onViability));
        report(kelderin::ByteLinkState::failed);
    }
};

// A Mac's service as the browser reports it on the local network.
inline platform::FoundService found(const std::string& name, int interfaceIndex = 1) {
    return {name, "_farlink._tcp", "local", interfaceIndex};
}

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
