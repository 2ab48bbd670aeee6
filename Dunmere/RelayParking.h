#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/security/RateLimiter.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelderin {
class ByteLink;
class WebSocketByteLink;
}  // namespace kelderin

namespace dunmere {

// Keeps one waiting socket ("wait") on the relay for every paired device that has a link key, in the room
// named from that key, so that a phone away from home can reach this computer without an open port. When a
// phone joins a room the relay says "go" on its waiting socket; the parking then opens a "mac" socket to the
// same room and hands it, unstarted, to onIncoming. Main thread only: every timer and every link runs on the
// main queue it is given.
class RelayParking final {
public:
    using Keys = std::function<std::vector<kelderin::Bytes>()>;

    static constexpr double refreshInterval = 30.0;
    static constexpr double pingInterval = 20.0;
    static constexpr double reparkDelay = 2.0;
    // A relay operator, or anyone who learned a room's name, must not make this computer open links without
    // bound: beyond this many arrivals per room in the window the rest are ignored.
    static constexpr int arrivalLimit = 5;
    static constexpr double arrivalWindow = 10.0;

    static constexpr const char* readyText = "Pontreve ready: this Mac can be reached from anywhere";
    static constexpr const char* unreachableText = "Pontreve can't reach the server: ";
    static constexpr const char* silentText = "Pontreve wait socket stopped answering; parking again";
    static constexpr const char* closedText = "Pontreve wait socket closed; parking again";
    static constexpr const char* arrivingText = "Phone arriving through Pontreve";
    static constexpr const char* offText = "Pontreve off on this Mac";
    static constexpr const char* floodText = "Pontreve sent too many arrivals for one iPhone; ignoring them for now";

    // An empty or unusable base URL parks nothing (Relay::isSetUp).
    RelayParking(std::string base, Keys keys, std::shared_ptr<kelderin::Queue> mainQueue, kelderin::Clock& clock);
    // Cancels what is still parked, without a log line.
    ~RelayParking();
    RelayParking(const RelayParking&) = delete;
    RelayParking& operator=(const RelayParking&) = delete;

    // A new, unstarted link in the role "mac": the host accepts it as a remote connection over the relay.
    std::function<void(std::shared_ptr<kelderin::ByteLink>)> onIncoming;
    std::function<void(const std::string&)> onLog;

    // Refreshes at once and starts the refresh and ping timers; nothing when already running.
    void start();
    // Closes every parked socket (close code 1000) and stops the timers; logs only when it was running.
    void stop();
    // Makes the parked sockets match the paired devices; the 30-second timer runs it too.
    void refresh();

    bool running() const { return tick_ != nullptr; }
    bool baseIsSetUp() const;
    // Rooms with a parked socket, and those whose socket is open.
    std::set<std::string> parkedRooms() const;
    const std::set<std::string>& readyRooms() const { return ready_; }

private:
    using Link = std::shared_ptr<kelderin::WebSocketByteLink>;

    void park(const std::string& room);
    bool current(const std::string& room, const Link& link) const;
    void linkState(const std::string& room, const Link& link, bool ready);
    void receiveNext(const std::string& room, const Link& link);
    void arrived(const std::string& room);
    void ping();
    void note(const std::string& room, const std::string& line);
    void fail(const std::string& room);
    void scheduleTick();
    void schedulePing();
    void log(const std::string& line) {
        if (onLog) onLog(line);
    }

    std::string base_;
    Keys keys_;
    std::shared_ptr<kelderin::Queue> queue_;
    kelderin::Clock& clock_;
    std::map<std::string, Link> waits_;
    std::set<std::string> ready_;
    std::shared_ptr<kelderin::QueueTimer> tick_;
    std::shared_ptr<kelderin::QueueTimer> pinger_;
    std::map<std::string, std::string> lastNote_;
    std::map<std::string, kelderin::RateLimiter> arrivals_;
    std::set<std::string> flooded_;
    // Callbacks hold this weakly: the parking may go before a late one runs.
    std::shared_ptr<RelayParking*> self_ = std::make_shared<RelayParking*>(this);
};

}  // namespace dunmere
