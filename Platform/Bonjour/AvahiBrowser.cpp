#include "Platform/Bonjour/ServiceBrowser.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Bonjour/AvahiConnection.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <map>
#include <net/if.h>
#include <tuple>

namespace platform {

namespace {

std::string errorText(int code) { return avahi_strerror(code); }

}  // namespace

// Lives until stopped. Avahi calls back on its poll thread; the set crosses to the owner's queue as a copy, and
// a report that arrives after the session ended is dropped there.
struct AvahiBrowser::Session {
    std::shared_ptr<kelderin::Queue> queue;
    std::string type;
    ResultsHandler onResults;
    StateHandler onState;
    AvahiServiceBrowser* browser = nullptr;
    // Avahi reports each service once per interface and address family: every instance is kept, so one that
    // goes away on one interface stays in sight on another.
    using Instance = std::tuple<std::string, AvahiIfIndex, AvahiProtocol, std::string>;  // name, if, protocol, domain
    std::map<Instance, int> instances;
    bool allForNow = false;
    // A failure was reported and no browse has started since.
    bool failed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<AvahiConnection> avahi;  // last, so it goes first: its thread ends before the rest

    void post(std::function<void()> work) {
        queue->post([alive = std::weak_ptr<bool>(alive), work = std::move(work)] {
            if (alive.lock()) work();
        });
    }

    void fail(int code) {
        if (failed) return;
        failed = true;
        post([handler = onState, error = errorText(code)] { handler({State::Kind::failed, error}); });
    }

    void reportResults() {
        std::vector<FoundService> services;
        for (const auto& [instance, count] : instances) {
            const auto& [name, interface, protocol, domain] = instance;
            if (!services.empty() && services.back().name == name) continue;
            services.push_back({name, type, domain, static_cast<int>(interface)});
        }
        post([handler = onResults, services = std::move(services)]() mutable { handler(std::move(services)); });
    }

    // On the poll thread.
    void startBrowsing(AvahiClient* client) {
        if (browser) return;
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                            AvahiLookupFlags(0), &Session::browsed, this);
        if (!browser) return fail(avahi_client_errno(client));
        failed = false;
        post([handler = onState] { handler({State::Kind::ready, {}}); });
    }

    // On the poll thread: the daemon went away (or is not there yet). What it showed is gone with it; the
    // client waits for it, and browsing starts again when it is back.
    void daemonGone() {
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
        const bool hadResults = allForNow;
        instances.clear();
        allForNow = false;
        if (hadResults) reportResults();
        fail(AVAHI_ERR_NO_DAEMON);
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                        AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<Session*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            ++self->instances[{name, interface, protocol, domain}];
            if (self->allForNow) self->reportResults();
            break;
        case AVAHI_BROWSER_REMOVE: {
            const auto found = self->instances.find({name, interface, protocol, domain});
            if (found != self->instances.end() && --found->second == 0) self->instances.erase(found);
            if (self->allForNow) self->reportResults();
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            self->allForNow = true;
            self->reportResults();
            break;
        case AVAHI_BROWSER_FAILURE:
            self->fail(avahi_client_errno(avahi_service_browser_get_client(browser)));
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<Session*>(context);
        if (state == AVAHI_CLIENT_S_RUNNING) self->startBrowsing(client);
        else if (state == AVAHI_CLIENT_CONNECTING) self->daemonGone();
        else if (state == AVAHI_CLIENT_FAILURE && avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The daemon left (a restart): this client is done. A new one waits for the daemon to come back;
            // it is made off this callback, whose client it frees.
            self->daemonGone();
            self->post([self] { self->renew(); });
        } else if (state == AVAHI_CLIENT_FAILURE) self->fail(avahi_client_errno(client));
    }

    // On the owner's queue.
    void renew() {
        avahi->lock();
        int error = 0;
        const bool made = avahi->renew(AVAHI_CLIENT_NO_FAIL, &Session::clientChanged, this, error);
        avahi->unlock();
        if (!made) post([handler = onState, error] { handler({State::Kind::failed, errorText(error)}); });
    }
};

AvahiBrowser::AvahiBrowser(std::shared_ptr<kelderin::Queue> queue) : queue_(std::move(queue)) {}

AvahiBrowser::~AvahiBrowser() { stop(); }

void AvahiBrowser::browse(std::string type, ResultsHandler results, StateHandler state) {
    stop();
    auto session = std::make_unique<Session>();
    session->queue = queue_;
    session->type = std::move(type);
    session->onResults = std::move(results);
    session->onState = std::move(state);
    int error = 0;
    // NO_FAIL: a daemon that restarts (or starts after this) is browsed again when it is back, instead of
    // leaving the list as it was for good. Its absence is still reported as a failure the user sees.
    session->avahi = AvahiConnection::open(AVAHI_CLIENT_NO_FAIL, &Session::clientChanged, session.get(), error);
    if (!session->avahi) {
        // Never started: reported without the liveness check, as the session is dropped here.
        queue_->post([handler = session->onState, error] { handler({State::Kind::failed, errorText(error)}); });
        return;
    }
    session_ = std::move(session);
}

void AvahiBrowser::stop() {
    if (!session_) return;
    *session_->alive = false;
    session_.reset();
}

// One resolve on a connection of its own; it goes when its handle is dropped.
struct AvahiResolve {
    FoundService service;
    std::shared_ptr<kelderin::Queue> queue;
    std::function<void(std::optional<ResolvedService>, std::string)> handler;
    AvahiServiceResolver* resolver = nullptr;
    bool done = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<AvahiConnection> avahi;  // last, so it goes first

    void finish(std::optional<ResolvedService> address, std::string error) {
        if (done) return;
        done = true;
        queue->post([alive = std::weak_ptr<bool>(alive), handler = handler, address = std::move(address),
                     error = std::move(error)] {
            if (alive.lock()) handler(address, error);
        });
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiResolve*>(context);
        if (state == AVAHI_CLIENT_FAILURE) return self->finish(std::nullopt, errorText(avahi_client_errno(client)));
        if (state != AVAHI_CLIENT_S_RUNNING || self->resolver) return;
        const auto interface = self->service.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(self->service.interfaceIndex);
        self->resolver = avahi_service_resolver_new(client, interface, AVAHI_PROTO_UNSPEC, self->service.name.c_str(),
                                                    self->service.type.c_str(), self->service.domain.c_str(),
                                                    AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiResolve::resolved, self);
        if (!self->resolver) self->finish(std::nullopt, errorText(avahi_client_errno(client)));
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address,
                         uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiResolve*>(context);
        if (event != AVAHI_RESOLVER_FOUND || !address)
            return self->finish(std::nullopt,
                                errorText(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::string host = text;
        // A link-local IPv6 address means nothing without the interface it was seen on.
        const bool linkLocal = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                               (address->data.ipv6.address[1] & 0xc0) == 0x80;
        if (linkLocal) {
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(static_cast<unsigned>(interface), name)) host += std::string("%") + name;
            else host += "%" + std::to_string(interface);
        }
        self->finish(ResolvedService{std::move(host), port}, {});
    }
};

std::shared_ptr<void> resolveWithAvahi(const FoundService& service, std::shared_ptr<kelderin::Queue> queue,
                                       std::function<void(std::optional<ResolvedService>, std::string)> handler) {
    auto resolve = std::make_shared<AvahiResolve>();
    resolve->service = service;
    resolve->queue = std::move(queue);
    resolve->handler = std::move(handler);
    int error = 0;
    resolve->avahi = AvahiConnection::open(AvahiClientFlags(0), &AvahiResolve::clientChanged, resolve.get(), error);
    if (!resolve->avahi) resolve->finish(std::nullopt, errorText(error));
    return resolve;
}

}  // namespace platform
