#pragma once

#include "Kelderin/base/Clock.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Where libavcodec's log lines go. Left to itself the library writes every line to stderr, one for each bad
// packet a peer sends; here only warnings and worse pass, at most `burst` of them in each window of
// `window` seconds, and the count of those held back is written when the next window opens.
class FFmpegLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    static constexpr int burst = 5;
    static constexpr double window = 60.0;  // seconds

    FFmpegLog(const kelderin::Clock& clock, Sink sink);

    // One line of the library's at its level (the library's scale: lower is worse; warning is 24).
    // Safe from any thread.
    void log(int level, std::string_view line);

    // Routes the library's log through one process-wide FFmpegLog writing to the "ostrel.ffmpeg" warning
    // log. Safe to call any number of times, from any thread; every user of libavcodec calls it first.
    static void install();

private:
    const kelderin::Clock& clock_;
    const Sink sink_;
    std::mutex mutex_;
    double windowStart_ = 0;
    bool started_ = false;
    int written_ = 0;
    std::uint64_t heldBack_ = 0;
};

}  // namespace platform
