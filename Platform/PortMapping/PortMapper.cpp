#include "Platform/PortMapping/PortMapper.h"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <natpmp.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace platform {

struct PortMapper::Session {
    natpmp_t natpmp{};
    std::unique_ptr<QSocketNotifier> notifier;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    Phase phase = Phase::idle;
    bool renewing = false;       // this cycle maps again after the address, whatever the answer
    bool mappingSent = false;    // the router may hold a mapping that stop must delete
    bool granted = false;        // a mapping was granted once: from then on failures are retried
    std::optional<Mapping> current;  // what onChange last said
    std::optional<std::string> address;  // from this cycle's public-address answer
    std::optional<std::uint32_t> epoch;
    double epochAt = 0;
    double renewDue = 0;
    std::shared_ptr<kelderin::QueueTimer> pollTimer;
    std::shared_ptr<kelderin::QueueTimer> deadline;
    std::shared_ptr<kelderin::QueueTimer> nextCycle;
};

namespace {

std::string dotted(in_addr address) {
    // The four bytes in network order, as decimal numbers.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text.data();
}

// Answers that say the router read the request and declined it (unsupported version or opcode, not
// authorized, network failure, out of resources), as opposed to no answer at all.
bool isRouterResult(int code) {
    return code == NATPMP_ERR_UNSUPPORTEDVERSION || code == NATPMP_ERR_UNSUPPORTEDOPCODE ||
           (code >= NATPMP_ERR_OUTOFRESOURCES && code <= NATPMP_ERR_UNDEFINEDERROR);
}

}  // namespace

PortMapper::PortMapper(Environment environment)
    : queue_(environment.queue ? std::move(environment.queue) : kelderin::Queue::sharedMain()),
      clock_(environment.clock ? *environment.clock : kelderin::Clock::system()),
      forcedGateway_(std::move(environment.gateway)) {}

PortMapper::~PortMapper() { closeSession(true); }

void PortMapper::map(std::uint16_t internalPort, std::uint16_t externalPort) {
    closeSession(true);
    ++generation_;

    auto session = std::make_unique<Session>();
    int forceGateway = 0;
    in_addr_t gateway = 0;
    if (forcedGateway_) {
        in_addr parsed{};
        if (inet_pton(AF_INET, forcedGateway_->c_str(), &parsed) != 1) {
            if (onChange) onChange(std::nullopt);
            return;
        }
        forceGateway = 1;
        gateway = parsed.s_addr;
    }
    if (initnatpmp(&session->natpmp, forceGateway, gateway) != 0) {
        if (onChange) onChange(std::nullopt);
        return;
    }
    session->internalPort = internalPort;
    session->externalPort = externalPort;
    session->notifier = std::make_unique<QSocketNotifier>(session->natpmp.s, QSocketNotifier::Read);
    QObject::connect(session->notifier.get(), &QSocketNotifier::activated, [this] { readAnswers(); });
    session_ = std::move(session);

    session_->renewing = true;
    if (!send(Phase::address)) {
        closeSession(false);
        if (onChange) onChange(std::nullopt);
    }
}

void PortMapper::stop() {
    ++generation_;
    closeSession(true);
}

std::optional<std::string> PortMapper::gatewayAddress() const {
    if (!session_) return std::nullopt;
    in_addr address{};
    address.s_addr = session_->natpmp.gateway;
    return dotted(address);
}

void PortMapper::beginCycle(bool renew) {
    session_->renewing = renew;
    session_->address.reset();
    if (!send(Phase::address)) failed();
}

bool PortMapper::send(Phase phase) {
    Session& s = *session_;
    const int sent = phase == Phase::address
                         ? sendpublicaddressrequest(&s.natpmp)
                         : sendnewportmappingrequest(&s.natpmp, NATPMP_PROTOCOL_TCP, s.internalPort,
                                                     s.externalPort, requestedLifetime);
    if (sent < 0) return false;
    s.phase = phase;
    if (phase == Phase::mapping) s.mappingSent = true;
    if (s.deadline) s.deadline->cancel();
    std::weak_ptr<int> alive = alive_;
    s.deadline = queue_->postAfter(answerTimeout, [this, alive] {
        if (!alive.expired()) answerTimedOut();
    });
    poll();
    return true;
}

// libnatpmp resends on its own schedule when it is asked to read after the resend time.
void PortMapper::poll() {
    Session& s = *session_;
    if (s.pollTimer) s.pollTimer->cancel();
    timeval wait{};
    if (getnatpmprequesttimeout(&s.natpmp, &wait) != 0) return;
    const double seconds = std::max(0.001, double(wait.tv_sec) + double(wait.tv_usec) / 1e6);
    std::weak_ptr<int> alive = alive_;
    s.pollTimer = queue_->postAfter(seconds, [this, alive] {
        if (alive.expired() || !session_ || session_->phase == Phase::idle) return;
        readAnswers();
        if (session_ && session_->phase != Phase::idle) poll();
    });
}

void PortMapper::readAnswers() {
    if (!session_) return;
    if (session_->phase == Phase::idle) {
        // Late copies of an answer the router sent again: read them away, or the notifier fires on and on.
        std::array<unsigned char, 64> discard{};
        while (recv(session_->natpmp.s, discard.data(), discard.size(), MSG_DONTWAIT) >= 0) {
        }
        return;
    }
    // Every answer waiting on the socket, until libnatpmp says there is none (or the request resolved).
    while (session_ && session_->phase != Phase::idle) {
        Session& s = *session_;
        natpmpresp_t answer{};
        const int result = readnatpmpresponseorretry(&s.natpmp, &answer);
        if (result == NATPMP_TRYAGAIN) return;
        if (result == NATPMP_ERR_WRONGPACKETSOURCE) continue;  // not from the router: still waiting
        const Phase phase = s.phase;
        if (result >= 0) {
            const bool wanted = phase == Phase::address ? answer.type == NATPMP_RESPTYPE_PUBLICADDRESS
                                                        : answer.type == NATPMP_RESPTYPE_TCPPORTMAPPING;
            if (!wanted) {
                // A late answer to something else: libnatpmp took it for ours, so ask again.
                if (!send(phase)) failed();
                return;
            }
            if (phase == Phase::address) {
                std::optional<std::string> address;
                if (answer.pnu.publicaddress.addr.s_addr != 0) address = dotted(answer.pnu.publicaddress.addr);
                addressAnswered(std::move(address), answer.epoch);
            } else {
                mappingAnswered(answer.pnu.newportmapping.mappedpublicport, answer.pnu.newportmapping.lifetime,
                                answer.epoch);
            }
            return;
        }
        if (phase == Phase::address && isRouterResult(result)) {
            // A router without a public address (result 3) may still forward a port.
            addressAnswered(std::nullopt, std::nullopt);
            return;
        }
        failed();
        return;
    }
}

void PortMapper::answerTimedOut() {
    if (session_ && session_->phase != Phase::idle) failed();
}

void PortMapper::addressAnswered(std::optional<std::string> address, std::optional<std::uint32_t> epoch) {
    Session& s = *session_;
    const bool restarted = epoch && epochWentBack(*epoch);
    s.address = std::move(address);
    const bool moved = s.current && s.current->publicAddress != s.address;
    if (s.renewing || restarted || moved || !s.current) {
        if (!send(Phase::mapping)) failed();
        return;
    }
    s.phase = Phase::idle;
    cancelTimers();
    scheduleNextCycle();
}

void PortMapper::mappingAnswered(std::uint16_t externalPort, std::uint32_t lifetime, std::uint32_t epoch) {
    Session& s = *session_;
    epochWentBack(epoch);  // records the epoch; the mapping was just made in any case
    if (externalPort == 0) {
        failed();
        return;
    }
    s.phase = Phase::idle;
    cancelTimers();
    s.granted = true;
    s.renewDue = clock_.monotonic() + std::max(shortestRenewal, lifetime / 2.0);
    Mapping mapping{s.address, externalPort};
    if (s.current != mapping) {
        s.current = mapping;
        report(std::move(mapping));
    }
    scheduleNextCycle();
}

void PortMapper::failed() {
    Session& s = *session_;
    s.phase = Phase::idle;
    cancelTimers();
    const bool hadMapping = s.current.has_value();
    s.current.reset();
    if (!s.granted) {
        // The first request failed: report it once and end, as a request that was refused.
        report(std::nullopt);
        closeSession(s.mappingSent);
        return;
    }
    if (hadMapping) report(std::nullopt);
    // The router held a mapping for us: it may be restarting, so ask again later, from scratch.
    s.renewDue = clock_.monotonic() + checkInterval;
    scheduleNextCycle();
}

// The router's epoch counts seconds since it last lost its mappings; one that runs slower than our clock (by more
// than the 1/8 and 2 s that NAT-PMP allows) or goes back means they are gone.
bool PortMapper::epochWentBack(std::uint32_t epoch) {
    Session& s = *session_;
    const double now = clock_.monotonic();
    bool wentBack = false;
    if (s.epoch) {
        const double expected = double(*s.epoch) + (now - s.epochAt) * 7.0 / 8.0;
        wentBack = epoch < *s.epoch || double(epoch) + 2.0 < expected;
    }
    s.epoch = epoch;
    s.epochAt = now;
    return wentBack;
}

void PortMapper::scheduleNextCycle() {
    Session& s = *session_;
    const double now = clock_.monotonic();
    const double untilRenewal = std::max(0.0, s.renewDue - now);
    const bool renew = untilRenewal <= checkInterval;
    const double wait = renew ? untilRenewal : checkInterval;
    std::weak_ptr<int> alive = alive_;
    s.nextCycle = queue_->postAfter(wait, [this, alive, renew] {
        if (alive.expired() || !session_) return;
        beginCycle(renew);
    });
}

void PortMapper::report(std::optional<Mapping> mapping) {
    std::weak_ptr<int> alive = alive_;
    queue_->post([this, alive, generation = generation_, mapping = std::move(mapping)]() mutable {
        if (alive.expired() || generation != generation_ || !onChange) return;
        // A copy: the owner may release the mapper from inside its callback.
        const auto callback = onChange;
        callback(std::move(mapping));
    });
}

void PortMapper::cancelTimers() {
    for (auto* timer : {&session_->pollTimer, &session_->deadline, &session_->nextCycle}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
}

void PortMapper::closeSession(bool deleteMapping) {
    if (!session_) return;
    cancelTimers();
    session_->notifier.reset();
    // Lifetime 0 deletes the mapping of this internal port; the router's answer is not awaited.
    if (deleteMapping && session_->mappingSent)
        sendnewportmappingrequest(&session_->natpmp, NATPMP_PROTOCOL_TCP, session_->internalPort, 0, 0);
    closenatpmp(&session_->natpmp);
    session_.reset();
}

}  // namespace platform
