#pragma once

#include "Kelderin/security/KeyStore.h"
#include "Platform/Keychain/FileKeyStore.h"
#include "Platform/Keychain/KeychainError.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One blob in the user's keyring: a Secret Service item with the attributes service and account, in the
// default collection. Where no Secret Service exists (no session bus, nobody to own or start the service)
// it uses the file store instead.
//
// Which of the two a store uses is decided by its first call that reaches a decision, and kept for the life of
// the store: one that switched from call to call could read the one and write the other. After that a
// Secret Service that stops answering is an error, never a reason to turn to the files.
//
// "Not stored" means only that no item matches. An item that exists but stays locked (its unlock prompt
// dismissed), a call that times out or a keyring that stopped answering throw KeychainError, so a caller
// never mistakes a locked keyring for an empty one and writes over what it holds.
//
// A blob found only in the file store while the Secret Service answers is moved into it, so a keyring that
// appears later never orphans what was stored before.
class KeychainKeyStore final : public kelderin::KeyStore {
public:
    static constexpr std::string_view farlinkService = "com.ambrevale.farlink";
    static constexpr std::string_view deviceIdentityAccount = "device-identity-v2";
    static constexpr std::string_view pairedIPhonesAccount = "paired-iphones";
    static constexpr std::string_view pairedMacsAccount = "paired-macs";
    static constexpr std::string_view duckDNSTokenAccount = "duckdns-token";

    enum class Backend { secretService, fileStore };

    // fileFolder: where the file store keeps its files; empty: FileKeyStore::defaultFolder(service).
    KeychainKeyStore(std::string service, std::string account, std::string fileFolder = {});

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    std::optional<kelderin::Bytes> load() override;
    // Replaces the item: deletes every item with the same service and account, whoever stored it, then adds
    // one. Throws without changing anything while such an item stays locked.
    void save(kelderin::ByteView blob) override;

    // The store this one uses; nothing until its first call has decided.
    std::optional<Backend> backend() const { return backend_; }

private:
    void decide(Backend backend);
    std::optional<kelderin::Bytes> loadFromSecretService();
    void removeFileCopy();

    std::string service_;
    std::string account_;
    FileKeyStore file_;
    std::optional<Backend> backend_;
};

}  // namespace platform
