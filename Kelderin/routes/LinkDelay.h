#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelderin {

// Round trips of pings on a live link, and whether the link is slow right now. All times are milliseconds
// of one clock the caller chooses; the host uses wall-clock milliseconds and sends each ping's send time as
// its nonce, so a pong echoes the time it answers. A plain value: the owner guards it.
struct LinkDelay {
    static constexpr std::size_t maxWaiting = 30;
    // Slow means above the best round trip plus this margin, and above the floor.
    static constexpr std::int64_t slowMargin = 150;
    static constexpr std::int64_t slowFloor = 120;
    // Before the first answer, an unanswered ping counts only once it is older than this.
    static constexpr std::int64_t noAnswerGrace = 1000;

    std::optional<std::int64_t> bestMs;  // smallest round trip so far
    std::optional<std::int64_t> lastMs;  // most recent round trip
    std::vector<std::int64_t> waiting;   // send times of unanswered pings, oldest first

    // Records a ping sent at t; beyond maxWaiting the oldest is forgotten.
    void sent(std::int64_t t);
    // Records the answer to the ping sent at `echoed`, which also settles every older ping. A late,
    // duplicate or foreign answer changes nothing.
    void received(std::int64_t echoed, std::int64_t now);
    // The delay estimate: the last round trip, raised by the age of the oldest unanswered ping, so a
    // stalled link reads as slow before any answer comes.
    std::optional<std::int64_t> current(std::int64_t now) const;
    bool isSlow(std::int64_t now) const;
};

}  // namespace kelderin
