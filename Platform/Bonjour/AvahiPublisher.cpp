#include "Platform/Bonjour/ServicePublisher.h"

#include "Platform/Bonjour/AvahiConnection.h"

#include "Kelderin/base/Queue.h"
#include "Kelderin/base/Unicode.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace platform {

// Lives until withdrawn. Avahi calls back on its own poll thread with the poll's lock held; reports cross to
// the owner's queue, and a report that arrives after the session ended is dropped there.
struct AvahiPublisher::Session {
    AvahiPublisher* owner = nullptr;
    std::shared_ptr<kelderin::Queue> queue;
    Handler handler;
    std::string requestedName;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    AvahiEntryGroup* group = nullptr;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<AvahiConnection> avahi;  // last, so it goes first: its thread ends before the rest

    void report(ServicePublisher::Report report) {
        queue->post([alive = std::weak_ptr<bool>(alive), handler = handler, report = std::move(report)]() mutable {
            if (alive.lock()) handler(std::move(report));
        });
    }

    void fail(const char* what, int error) {
        report({Report::Kind::failed, name, std::string(what) + ": " + avahi_strerror(error)});
    }

    // On the poll thread.
    void addService(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &Session::groupChanged, this);
        if (!group) return fail("Couldn't create the service group", avahi_client_errno(c));
        for (;;) {
            const int added = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(), type.c_str(), nullptr,
                nullptr, port, static_cast<const char*>(nullptr));
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (added < 0) return fail("Couldn't add the service", added);
            break;
        }
        if (const int committed = avahi_entry_group_commit(group); committed < 0)
            fail("Couldn't register the service", committed);
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        name = kelderin::Unicode::prefixBytes(alternative, maxNameBytes);
        avahi_free(alternative);
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Session*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report({Report::Kind::registered, self->name, {}});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone else holds the name on this network: take the alternative and register again.
            self->rename();
            avahi_entry_group_reset(group);
            self->addService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail("Service registration failed", avahi_client_errno(avahi_entry_group_get_client(group)));
            break;
        default:
            break;
        }
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<Session*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!self->group || avahi_entry_group_is_empty(self->group)) self->addService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes: the service is registered again once the server runs.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away (a restart or an upgrade): start over, waiting for it to come back.
                self->queue->post([alive = std::weak_ptr<bool>(self->alive), owner = self->owner,
                                   name = self->requestedName, type = self->type, port = self->port,
                                   handler = self->handler] {
                    if (alive.lock()) owner->publish(name, type, port, handler);
                });
                break;
            }
            self->fail("Avahi failed", avahi_client_errno(client));
            break;
        default:
            break;
        }
    }
};

AvahiPublisher::AvahiPublisher(std::shared_ptr<kelderin::Queue> queue) : queue_(std::move(queue)) {}

AvahiPublisher::~AvahiPublisher() { withdraw(); }

void AvahiPublisher::publish(std::string name, std::string type, std::uint16_t port, Handler handler) {
    withdraw();
    auto session = std::make_unique<Session>();
    session->owner = this;
    session->queue = queue_;
    session->requestedName = name;
    session->handler = std::move(handler);
    session->name = kelderin::Unicode::prefixBytes(name, maxNameBytes);
    session->type = std::move(type);
    session->port = port;
    // A session that never started is dropped here, so its failure is reported without its liveness check.
    const auto failNow = [&](int code) {
        queue_->post([handler = session->handler, name = session->name, code] {
            handler({Report::Kind::failed, name, std::string("Avahi failed: ") + avahi_strerror(code)});
        });
    };
    int error = 0;
    // NO_FAIL: a daemon that is not running yet (or restarts) is waited for instead of failing.
    session->avahi = AvahiConnection::open(AVAHI_CLIENT_NO_FAIL, &Session::clientChanged, session.get(), error);
    if (!session->avahi) return failNow(error);
    session_ = std::move(session);
}

void AvahiPublisher::withdraw() {
    if (!session_) return;
    *session_->alive = false;
    // The connection stops its poll thread first, so no callback runs while the client and its group are freed.
    session_.reset();
}

}  // namespace platform
