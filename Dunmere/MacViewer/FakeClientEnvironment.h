#pragma once

#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Dunmere/host/FakeHostEnvironment.h"

#include <map>
#include <set>

namespace dunmere {

// Every collaborator of a viewer service as a fake, with time on a manual queue. Folders live under `folder`;
// the settings are in memory unless a test gives a store of its own.
struct FakeClientEnvironment {
    explicit FakeClientEnvironment(std::filesystem::path folder) : folder(std::move(folder)) {}

    // A keyring item that outlives the service; an account in `failingAccounts` throws.
    std::shared_ptr<kelderin::MemoryKeyStore> item(const std::string& account) {
        auto& slot = keys[account];
        if (!slot) slot = std::make_shared<kelderin::MemoryKeyStore>();
        return slot;
    }

    ClientEnvironment environment() {
        ClientEnvironment env;
        env.defaults = defaults;
        env.keyStore = [this](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
            return std::make_unique<FakeHostEnvironment::Item>(item(account), failingAccounts.count(account) > 0);
        };
        env.documentsFolder = folder / "Documents";
        env.clock = &clock;
        env.mainQueue = queue;
        return env;
    }

    std::filesystem::path folder;
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::map<std::string, std::shared_ptr<kelderin::MemoryKeyStore>> keys;
    std::set<std::string> failingAccounts;
};

}  // namespace dunmere
