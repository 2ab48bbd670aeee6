#include "Platform/Keychain/KeychainKeyStore.h"
#include "Kelderin/base/FreeWith.h"

#include <QLoggingCategory>

#include <atomic>
#include <memory>

// glib-based: QT_NO_KEYWORDS must be on (it is, for the whole project).
#include <libsecret/secret.h>

Q_LOGGING_CATEGORY(lcKeychain, "ostrel.keychain")

namespace platform {
namespace {

using Error = std::unique_ptr<GError, kelderin::FreeWith<g_error_free>>;
using Service = std::unique_ptr<SecretService, kelderin::FreeWith<g_object_unref>>;
using Attributes = std::unique_ptr<GHashTable, kelderin::FreeWith<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, kelderin::FreeWith<secret_value_unref>>;

// Thrown inside this file when no Secret Service answers; the store then turns to its files.
struct NoSecretService {};

// Transport failures and a bus with nobody to own or start the service name. An answer that is an
// error (a refused prompt, a locked keyring) is a real failure, not a missing service.
bool noAnswer(const GError* error) {
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

void raise(GError* raw, const char* operation) {
    Error error(raw);
    if (noAnswer(error.get())) throw NoSecretService{};
    throw KeychainError(error->code, std::string("Secret Service ") + operation + " failed: " + error->message);
}

const SecretSchema* schema() {
    // Matched on the two attributes alone, so items written by other tools with the same attributes count.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.ambrevale.farlink.KeyStore";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

class SecretItem {
public:
    SecretItem(const std::string& service, const std::string& account)
        : account_(account),
          attributes_(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(),
                                              nullptr)) {
        GError* error = nullptr;
        service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error));
        if (!service_) raise(error, "connection");
    }

    std::optional<kelderin::Bytes> lookup() {
        GError* error = nullptr;
        Value value(secret_service_lookup_sync(service_.get(), schema(), attributes_.get(), nullptr, &error));
        if (error) raise(error, "lookup");
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return kelderin::Bytes(bytes, bytes + length);
    }

    void store(kelderin::ByteView blob) {
        Value value(secret_value_new(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                                     "application/octet-stream"));
        const std::string label = "Ostrel Host: " + account_;
        GError* error = nullptr;
        // Delete, then add: the service replaces only an item stored under our schema name, so one that
        // another client stored under the same two attributes would stay beside ours and could be the one
        // a lookup returns. A failed delete is left to the add to report.
        secret_service_clear_sync(service_.get(), schema(), attributes_.get(), nullptr, &error);
        g_clear_error(&error);
        if (!secret_service_store_sync(service_.get(), schema(), attributes_.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), nullptr, &error)) {
            if (error) raise(error, "store");
            throw KeychainError(-1, "Secret Service store failed");
        }
    }

private:
    std::string account_;
    Attributes attributes_;
    Service service_;
};

}  // namespace

KeychainKeyStore::KeychainKeyStore(std::string service, std::string account, std::string fileFolder)
    : service_(std::move(service)),
      account_(std::move(account)),
      file_(fileFolder.empty() ? FileKeyStore::defaultFolder(service_) : std::move(fileFolder), account_) {}

void KeychainKeyStore::use(Backend backend) {
    lastBackend_ = backend;
    // Said once per process, and again only if the answer changes.
    static std::atomic<int> logged{-1};
    if (logged.exchange(static_cast<int>(backend)) == static_cast<int>(backend)) return;
    if (backend == Backend::secretService)
        qCInfo(lcKeychain) << "Keys are kept in the Secret Service";
    else
        qCInfo(lcKeychain) << "No Secret Service answers; keys are kept in files readable by this user alone";
}

std::optional<kelderin::Bytes> KeychainKeyStore::load() {
    try {
        SecretItem item(service_, account_);
        if (auto blob = item.lookup()) {
            use(Backend::secretService);
            return blob;
        }
        auto blob = file_.load();
        if (!blob) {
            use(Backend::secretService);
            return std::nullopt;
        }
        try {
            item.store(*blob);
        } catch (const KeychainError& e) {
            // The blob is still good where it is; the next load tries the move again.
            use(Backend::fileStore);
            qCWarning(lcKeychain) << "Could not move" << account_.c_str() << "into the Secret Service:" << e.what();
            return blob;
        }
        use(Backend::secretService);
        qCInfo(lcKeychain) << "Moved the key store item" << account_.c_str() << "into the Secret Service";
        removeFileCopy();
        return blob;
    } catch (const NoSecretService&) {
        use(Backend::fileStore);
        return file_.load();
    }
}

void KeychainKeyStore::save(kelderin::ByteView blob) {
    try {
        SecretItem(service_, account_).store(blob);
    } catch (const NoSecretService&) {
        file_.save(blob);
        use(Backend::fileStore);
        return;
    }
    use(Backend::secretService);
    removeFileCopy();
}

void KeychainKeyStore::removeFileCopy() {
    // An older copy in the file store would come back if the keyring ever went away.
    try {
        file_.remove();
    } catch (const KeychainError& e) {
        qCWarning(lcKeychain) << "Could not remove the file copy of" << account_.c_str() << ":" << e.what();
    }
}

}  // namespace platform
