#pragma once

#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Platform/Audio/FakeSoundDecoder.h"
#include "Platform/Audio/FakeSoundOutput.h"

#include <map>
#include <set>
#include <stdexcept>

namespace dunmere {

// Every collaborator of a viewer service as a fake, with time on a manual queue. Folders live under `folder`;
// the settings are in memory unless a test gives a store of its own.
struct FakeClientEnvironment {
    explicit FakeClientEnvironment(std::filesystem::path folder) : folder(std::move(folder)) {}

    // A keyring item that outlives the service; it throws while its account is in `failingAccounts`, so a test
    // can lock the keyring under a service that is already built.
    class Item final : public kelderin::KeyStore {
    public:
        Item(FakeClientEnvironment& owner, std::string account) : owner_(owner), account_(std::move(account)) {}
        std::optional<kelderin::Bytes> load() override { return store().load(); }
        void save(kelderin::ByteView blob) override { store().save(blob); }

    private:
        kelderin::MemoryKeyStore& store() {
            if (owner_.failingAccounts.count(account_) > 0) throw std::runtime_error("The keyring is locked");
            return *owner_.item(account_);
        }
        FakeClientEnvironment& owner_;
        std::string account_;
    };

    std::shared_ptr<kelderin::MemoryKeyStore> item(const std::string& account) {
        auto& slot = keys[account];
        if (!slot) slot = std::make_shared<kelderin::MemoryKeyStore>();
        return slot;
    }

    ClientEnvironment environment() {
        ClientEnvironment env;
        env.defaults = defaults;
        env.keyStore = [this](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
            return std::make_unique<Item>(*this, account);
        };
        env.documentsFolder = folder / "Documents";
        env.makeSoundOutput = [this] {
            auto output = std::make_unique<platform::FakeSoundOutput>();
            soundOutput = output.get();
            return output;
        };
        env.makeSoundDecoder = platform::FakeSoundDecoder::factory(decoded);
        env.asks = asks;
        env.groupContainer = groupContainer;
        env.clock = &clock;
        env.mainQueue = queue;
        return env;
    }

    std::filesystem::path folder;
    std::shared_ptr<platform::FakeNotifier> asks = std::make_shared<platform::FakeNotifier>();
    std::optional<std::filesystem::path> groupContainer;
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::map<std::string, std::shared_ptr<kelderin::MemoryKeyStore>> keys;
    std::set<std::string> failingAccounts;
    // The output of the last service made (owned by its sound player), and what its decoders saw.
    platform::FakeSoundOutput* soundOutput = nullptr;
    std::shared_ptr<platform::FakeSoundDecoder::Record> decoded =
        std::make_shared<platform::FakeSoundDecoder::Record>();
};

}  // namespace dunmere
