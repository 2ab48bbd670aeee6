#pragma once

#include "Kelderin/security/KeyStore.h"
#include "Platform/Keychain/FileKeyStore.h"
#include "Platform/Keychain/KeychainError.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One blob in the user's keyring: a Secret Service item with the attributes service and account, in the
// default collection. Where no Secret Service answers (no session bus, no keyring) it uses the file store
// instead. A load asks the Secret Service first and then the file store; a blob found only in the file
// store while a Secret Service answers is moved into it, so a keyring that appears later never orphans
// what was stored before. Errors are KeychainError.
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
    // Replaces the item: deletes every item with the same service and account, whoever stored it, then adds one.
    void save(kelderin::ByteView blob) override;

    // Which store served the last load or save; nothing before the first.
    std::optional<Backend> lastBackend() const { return lastBackend_; }

private:
    void use(Backend backend);
    void removeFileCopy();

    std::string service_;
    std::string account_;
    FileKeyStore file_;
    std::optional<Backend> lastBackend_;
};

}  // namespace platform
