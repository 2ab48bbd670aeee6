#pragma once

#include <chrono>

namespace kelderin {

// Wall time (for knocks, links and JSON dates) and monotonic time (for timers and deadlines).
// Every component that reads the time takes a Clock, so tests can set both.
class Clock {
public:
    // Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC, the origin of dates in JSON.
    static constexpr double referenceDateOffset = 978'307'200.0;

    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual double now() const = 0;
    // Seconds on a clock that never goes back; its origin means nothing.
    virtual double monotonic() const = 0;

    // Seconds since 2001-01-01 00:00:00 UTC.
    double referenceNow() const { return now() - referenceDateOffset; }

    // The process-wide real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
};

// A clock that moves only when told to; both times advance together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double wallSeconds = 1'800'000'000.0, double monotonicSeconds = 1000.0)
        : wall_(wallSeconds), monotonic_(monotonicSeconds) {}
    double now() const override { return wall_; }
    double monotonic() const override { return monotonic_; }
    void advance(double seconds) {
        wall_ += seconds;
        monotonic_ += seconds;
    }
    void setNow(double wallSeconds) { wall_ = wallSeconds; }

private:
    double wall_;
    double monotonic_;
};

}  // namespace kelderin
