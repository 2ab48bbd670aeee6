#include "Platform/Bonjour/AvahiConnection.h"

#include <avahi-common/error.h>

namespace platform {

std::unique_ptr<AvahiConnection> AvahiConnection::open(AvahiClientFlags flags, AvahiClientCallback callback,
                                                       void* context, int& error) {
    std::unique_ptr<AvahiConnection> connection(new AvahiConnection);
    connection->poll_ = avahi_threaded_poll_new();
    if (!connection->poll_) {
        error = AVAHI_ERR_NO_MEMORY;
        return nullptr;
    }
    connection->client_ = avahi_client_new(avahi_threaded_poll_get(connection->poll_), flags, callback, context, &error);
    if (!connection->client_) return nullptr;
    if (avahi_threaded_poll_start(connection->poll_) < 0) {
        error = AVAHI_ERR_FAILURE;
        return nullptr;
    }
    return connection;
}

bool AvahiConnection::renew(AvahiClientFlags flags, AvahiClientCallback callback, void* context, int& error) {
    if (client_) avahi_client_free(client_);
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), flags, callback, context, &error);
    return client_ != nullptr;
}

AvahiConnection::~AvahiConnection() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
}

}  // namespace platform
