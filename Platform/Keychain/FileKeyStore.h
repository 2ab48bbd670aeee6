#pragma once

#include "Kelderin/security/KeyStore.h"

#include <string>
#include <string_view>

namespace platform {

// The key store of a machine without a Secret Service: one file per account, readable by the user alone
// (0600, in a 0700 folder), replaced atomically on every save. This is the usual place for such keys on
// Linux when no keyring runs (as with SSH or WireGuard keys).
class FileKeyStore final : public kelderin::KeyStore {
public:
    // Throws KeychainError (EINVAL) for an account that is not a plain file name.
    FileKeyStore(std::string folder, std::string account);

    std::optional<kelderin::Bytes> load() override;
    void save(kelderin::ByteView blob) override;
    // Deletes the stored blob; nothing happens when none is stored.
    void remove();

    const std::string& path() const { return path_; }

    // <XDG data folder>/ostrel/keys/<service>.
    static std::string defaultFolder(std::string_view service);

private:
    std::string folder_;
    std::string account_;
    std::string path_;
};

}  // namespace platform
