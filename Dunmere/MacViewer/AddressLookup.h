#pragma once

#include "Dunmere/shared/RendezvousResolver.h"

#include <functional>
#include <memory>
#include <string>

namespace dunmere {

// The viewer's lookup of the address a Mac published to the cloud, by the Mac's fingerprint: the rendezvous
// resolver in the app, a fake in tests.
class AddressLookup {
public:
    using Endpoint = RendezvousResolver::Endpoint;
    using Error = RendezvousResolver::ResolveError;
    using Result = RendezvousResolver::Result;

    virtual ~AddressLookup() = default;
    // Completes later on the main queue, never inside the call.
    virtual void resolve(const std::string& fingerprint, std::function<void(Result)> completion) = 0;
};

// The app's lookup. This build has no cloud database, so every lookup fails as unavailable, for the reason the
// host's publisher shows.
class RendezvousLookup final : public AddressLookup {
public:
    explicit RendezvousLookup(std::shared_ptr<kelderin::Queue> mainQueue) : resolver_(std::move(mainQueue)) {}
    void resolve(const std::string& fingerprint, std::function<void(Result)> completion) override {
        resolver_.resolve(fingerprint, std::move(completion));
    }

private:
    RendezvousResolver resolver_;
};

}  // namespace dunmere
