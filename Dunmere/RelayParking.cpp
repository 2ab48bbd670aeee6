#include "Dunmere/RelayParking.h"

#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/routes/Relay.h"

namespace dunmere {

using kelderin::ByteLinkState;
using kelderin::WebSocketByteLink;
namespace Relay = kelderin::Relay;

RelayParking::RelayParking(std::string base, Keys keys, std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock)
    : base_(std::move(base)), keys_(std::move(keys)), queue_(std::move(mainQueue)), clock_(clock) {}

RelayParking::~RelayParking() {
    if (tick_) tick_->cancel();
    if (pinger_) pinger_->cancel();
    for (auto& [room, link] : std::exchange(waits_, {})) link->cancel();
}

bool RelayParking::baseIsSetUp() const { return Relay::isSetUp(base_); }

std::set<std::string> RelayParking::parkedRooms() const {
    std::set<std::string> rooms;
    for (const auto& [room, link] : waits_) rooms.insert(room);
    return rooms;
}

void RelayParking::start() {
    if (tick_) return;
    // Set first: refresh and its links see the parking as running.
    scheduleTick();
    schedulePing();
    refresh();
}

void RelayParking::scheduleTick() {
    tick_ = queue_->postAfter(refreshInterval, [weak = std::weak_ptr(self_)] {
        if (auto self = weak.lock(); self && (*self)->tick_) {
            (*self)->scheduleTick();
            (*self)->refresh();
        }
    });
}

void RelayParking::schedulePing() {
    pinger_ = queue_->postAfter(pingInterval, [weak = std::weak_ptr(self_)] {
        if (auto self = weak.lock(); self && (*self)->pinger_) {
            (*self)->schedulePing();
            (*self)->ping();
        }
    });
}

void RelayParking::stop() {
    if (tick_) log(offText);
    lastNote_.clear();
    if (auto timer = std::exchange(tick_, nullptr)) timer->cancel();
    if (auto timer = std::exchange(pinger_, nullptr)) timer->cancel();
    // Out of the map before cancel: a cancelled link completes its pending receive at once, and that late
    // callback must find itself stale.
    auto waits = std::exchange(waits_, {});
    ready_.clear();
    for (auto& [room, link] : waits) link->cancel();
}

void RelayParking::refresh() {
    if (!baseIsSetUp()) return;
    std::set<std::string> rooms;
    for (const auto& key : keys_()) rooms.insert(Relay::roomID(key));
    for (auto it = waits_.begin(); it != waits_.end();) {
        if (rooms.contains(it->first)) {
            ++it;
            continue;
        }
        auto link = std::move(it->second);
        ready_.erase(it->first);
        arrivals_.erase(it->first);
        it = waits_.erase(it);
        link->cancel();
    }
    for (const auto& room : rooms)
        if (!waits_.contains(room)) park(room);
}

void RelayParking::park(const std::string& room) {
    auto link = Relay::makeLink(base_, room, Relay::Role::wait);
    if (!link) return;
    waits_[room] = link;
    link->start(queue_, [weak = std::weak_ptr(self_), room, weakLink = std::weak_ptr(link)](ByteLinkState state) {
        auto self = weak.lock();
        auto link = weakLink.lock();
        if (self && link) (*self)->linkState(room, link, state == ByteLinkState::ready);
    });
}

bool RelayParking::current(const std::string& room, const Link& link) const {
    const auto found = waits_.find(room);
    return found != waits_.end() && found->second == link;
}

void RelayParking::linkState(const std::string& room, const Link& link, bool ready) {
    if (!current(room, link)) return;
    if (ready) {
        ready_.insert(room);
        note(room, readyText);
        return receiveNext(room, link);
    }
    note(room, unreachableText + link->closeReason().value_or("connection closed"));
    fail(room);
}

void RelayParking::receiveNext(const std::string& room, const Link& link) {
    link->receive([weak = std::weak_ptr(self_), room, weakLink = std::weak_ptr(link)](
                      std::optional<kelderin::Bytes> bytes, bool complete, std::optional<std::string> error) {
        auto self = weak.lock();
        auto link = weakLink.lock();
        if (!self || !link || !(*self)->current(room, link)) return;
        RelayParking& parking = **self;
        if (error || complete) {
            parking.log(closedText);
            return parking.fail(room);
        }
        // Exactly the two bytes, whether the relay sent them as text or binary.
        if (bytes && bytes->size() == 2 && (*bytes)[0] == 'g' && (*bytes)[1] == 'o') parking.arrived(room);
        parking.receiveNext(room, link);
    });
}

void RelayParking::arrived(const std::string& room) {
    auto& limiter = arrivals_.try_emplace(room, arrivalLimit, arrivalWindow).first->second;
    if (!limiter.allow(clock_.monotonic())) {
        // One line per burst: the flood must not fill the activity log either.
        if (flooded_.insert(room).second) log(floodText);
        return;
    }
    flooded_.erase(room);
    log(arrivingText);
    if (onIncoming) {
        if (auto link = Relay::makeLink(base_, room, Relay::Role::mac)) onIncoming(std::move(link));
    }
}

void RelayParking::ping() {
    for (const auto& room : ready_) {
        const auto found = waits_.find(room);
        if (found == waits_.end()) continue;
        const Link link = found->second;
        link->ping([weak = std::weak_ptr(self_), room, weakLink = std::weak_ptr(link)](bool answered) {
            auto self = weak.lock();
            auto link = weakLink.lock();
            if (answered || !self || !link || !(*self)->current(room, link)) return;
            (*self)->log(silentText);
            (*self)->fail(room);
        });
    }
}

void RelayParking::note(const std::string& room, const std::string& line) {
    auto& last = lastNote_[room];
    if (last == line) return;
    last = line;
    log(line);
}

void RelayParking::fail(const std::string& room) {
    if (auto found = waits_.find(room); found != waits_.end()) {
        auto link = std::move(found->second);
        waits_.erase(found);
        link->cancel();
    }
    if (ready_.erase(room)) lastNote_.erase(room);
    queue_->postAfter(reparkDelay, [weak = std::weak_ptr(self_), room] {
        auto self = weak.lock();
        if (!self) return;
        RelayParking& parking = **self;
        if (!parking.running() || parking.waits_.contains(room)) return;
        // A device removed since is not parked again.
        for (const auto& key : parking.keys_())
            if (Relay::roomID(key) == room) return parking.park(room);
    });
}

}  // namespace dunmere
