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

struct FreeItems {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, FreeItems>;

// Thrown inside this file when no Secret Service exists to answer; before a store has decided, it then
// turns to its files. Carries what a KeychainError would, for a store that had decided otherwise.
struct NoSecretService {
    std::int32_t code;
    std::string message;
};

// No bus, or a bus with nobody to own or start the service name. A call that reached the service and
// then failed or timed out (a refused prompt, a locked keyring, a hung daemon) is a real failure.
bool noSecretService(const GError* error) {
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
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

[[noreturn]] void raise(GError* raw, const char* operation) {
    Error error(raw);
    std::string text = std::string("Secret Service ") + operation + " failed: " + error->message;
    if (noSecretService(error.get())) throw NoSecretService{error->code, std::move(text)};
    throw KeychainError(error->code, text);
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

// The items of one service and account, in whatever collections hold them.
class KeyringEntry {
public:
    KeyringEntry(const std::string& service, const std::string& account)
        : account_(account),
          attributes_(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(),
                                              nullptr)) {
        GError* error = nullptr;
        service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error));
        if (!service_) raise(error, "connection");
    }

    // Nothing only when no item matches.
    std::optional<kelderin::Bytes> lookup() {
        const Items items = search(SECRET_SEARCH_LOAD_SECRETS);
        bool locked = false;
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            Value value(secret_item_get_secret(item));
            if (!value) throw KeychainError(SECRET_ERROR_PROTOCOL, "Secret Service gave no secret for " + account_);
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return kelderin::Bytes(bytes, bytes + length);
        }
        if (locked) throw lockedError();
        return std::nullopt;
    }

    void store(kelderin::ByteView blob) {
        // A locked item can be neither read nor deleted, and one stored beside it could be shadowed by it once
        // it is unlocked: nothing changes while one stays locked.
        const Items items = search(SECRET_SEARCH_NONE);
        for (GList* node = items.get(); node; node = node->next)
            if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) throw lockedError();

        GError* error = nullptr;
        // Delete, then add: the service replaces only an item stored under our schema name, so one that
        // another client stored under the same two attributes would stay beside ours and could be the one
        // a lookup returns.
        secret_service_clear_sync(service_.get(), schema(), attributes_.get(), nullptr, &error);
        if (error) raise(error, "delete");
        Value value(secret_value_new(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                                     "application/octet-stream"));
        const std::string label = "Ostrel Host: " + account_;
        if (!secret_service_store_sync(service_.get(), schema(), attributes_.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), nullptr, &error)) {
            if (error) raise(error, "store");
            throw KeychainError(-1, "Secret Service store failed");
        }
    }

private:
    // Every matching item, locked ones included. Locked ones are offered to the service to unlock first,
    // which on a desktop asks the user for the keyring's password.
    Items search(int flags) {
        GError* error = nullptr;
        Items items(secret_service_search_sync(service_.get(), schema(), attributes_.get(),
                                               SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | flags),
                                               nullptr, &error));
        if (error) raise(error, "search");
        return items;
    }

    KeychainError lockedError() const {
        return KeychainError(SECRET_ERROR_IS_LOCKED, "the keyring holding " + account_ + " is locked");
    }

    std::string account_;
    Attributes attributes_;
    Service service_;
};

}  // namespace

KeychainKeyStore::KeychainKeyStore(std::string service, std::string account, std::string fileFolder)
    : service_(std::move(service)),
      account_(std::move(account)),
      file_(fileFolder.empty() ? FileKeyStore::defaultFolder(service_) : std::move(fileFolder), account_) {}

void KeychainKeyStore::decide(Backend backend) {
    if (backend_) return;
    backend_ = backend;
    // Said once per process, and again only if another store decided otherwise.
    static std::atomic<int> logged{-1};
    if (logged.exchange(static_cast<int>(backend)) == static_cast<int>(backend)) return;
    if (backend == Backend::secretService)
        qCInfo(lcKeychain) << "Keys are kept in the Secret Service";
    else
        qCInfo(lcKeychain) << "No Secret Service answers; keys are kept in files readable by this user alone";
}

std::optional<kelderin::Bytes> KeychainKeyStore::load() {
    if (backend_ == Backend::fileStore) return file_.load();
    try {
        return loadFromSecretService();
    } catch (const NoSecretService& none) {
        if (backend_) throw KeychainError(none.code, none.message);
        decide(Backend::fileStore);
        return file_.load();
    } catch (const KeychainError&) {
        decide(Backend::secretService);  // it answered, if only with an error
        throw;
    }
}

std::optional<kelderin::Bytes> KeychainKeyStore::loadFromSecretService() {
    KeyringEntry entry(service_, account_);
    std::optional<kelderin::Bytes> blob = entry.lookup();
    decide(Backend::secretService);
    if (blob) return blob;
    blob = file_.load();
    if (!blob) return std::nullopt;
    try {
        entry.store(*blob);
    } catch (const KeychainError& e) {
        // The blob is still good where it is; the next load tries the move again.
        qCWarning(lcKeychain) << "Could not move" << account_.c_str() << "into the Secret Service:" << e.what();
        return blob;
    }
    qCInfo(lcKeychain) << "Moved the key store item" << account_.c_str() << "into the Secret Service";
    removeFileCopy();
    return blob;
}

void KeychainKeyStore::save(kelderin::ByteView blob) {
    if (backend_ == Backend::fileStore) return file_.save(blob);
    try {
        KeyringEntry(service_, account_).store(blob);
    } catch (const NoSecretService& none) {
        if (backend_) throw KeychainError(none.code, none.message);
        decide(Backend::fileStore);
        return file_.save(blob);
    } catch (const KeychainError&) {
        decide(Backend::secretService);
        throw;
    }
    decide(Backend::secretService);
    removeFileCopy();
}

void KeychainKeyStore::removeFileCopy() {
    // An older copy in the file store would come back if the keyring were ever moved away.
    try {
        file_.remove();
    } catch (const KeychainError& e) {
        qCWarning(lcKeychain) << "Could not remove the file copy of" << account_.c_str() << ":" << e.what();
    }
}

}  // namespace platform
