#pragma once

#include "Dunmere/MacViewer/ClientEnvironment.h"
#include "Platform/Audio/FakeSoundDecoder.h"
#include "Platform/Audio/FakeSoundOutput.h"
#include "Platform/Pasteboard/FakePasteboard.h"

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
        env.scratchFolder = folder / "scratch";
        env.pasteboard = pasteboard;
        env.makeSoundOutput = [this] {
            auto output = std::make_unique<platform::FakeSoundOutput>();
            soundOutput = output.get();
            return output;
        };
        env.makeSoundDecoder = platform::FakeSoundDecoder::factory(decoded);
        env.notices = asks;
        env.asks = asks;
        env.groupContainer = groupContainer;
        env.clock = &clock;
        env.mainQueue = queue;
        env.makeLink = [this](const viewer::Endpoint& endpoint) {
            dialled.push_back(endpoint);
            if (!linkFor) throw std::logic_error("the test gave no links to dial");
            return linkFor(endpoint);
        };
        env.makeBrowser = [this] {
            auto made = std::make_unique<platform::FakeServiceBrowser>();
            browser = made.get();
            ++browsersMade;
            return made;
        };
        env.deviceName = [this] { return deviceName; };
        env.peerEnvironment = {queue, queue, &clock};
        return env;
    }

    std::filesystem::path folder;
    // Records the plain notices and the questions alike.
    std::shared_ptr<platform::FakeNotifier> asks = std::make_shared<platform::FakeNotifier>();
    std::optional<std::filesystem::path> groupContainer;
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::map<std::string, std::shared_ptr<kelderin::MemoryKeyStore>> keys;
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::set<std::string> failingAccounts;
    // Every dial target asked for, in order, and where the test's links come from.
    std::vector<viewer::Endpoint> dialled;
    std::function<std::shared_ptr<kelderin::ByteLink>(const viewer::Endpoint&)> linkFor;
    // The browser last made (owned by its service).
    platform::FakeServiceBrowser* browser = nullptr;
    int browsersMade = 0;
    std::string deviceName = "Test Laptop";
    // The output of the last service made (owned by its sound player), and what its decoders saw.
    platform::FakeSoundOutput* soundOutput = nullptr;
    std::shared_ptr<platform::FakeSoundDecoder::Record> decoded =
        std::make_shared<platform::FakeSoundDecoder::Record>();
};

}  // namespace dunmere
