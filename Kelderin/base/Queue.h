#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QObject;
class QThread;

namespace kelderin {

class FakeClock;

// A pending postAfter. Cancel is safe from any thread; it releases the work at once,
// so a cancelled timer keeps nothing of what its closure held alive.
class QueueTimer {
public:
    explicit QueueTimer(std::function<void()> work) : work_(std::move(work)) {}
    void cancel();
    bool isCancelled() const;
    // Runs the work unless cancelled; a timer fires at most once.
    void fire();

private:
    mutable std::mutex mutex_;
    std::function<void()> work_;
};

// Where work runs: the main thread, one serial thread, or (in tests) a queue run by hand.
// Work posted to one queue runs one item at a time, in the order posted.
class Queue {
public:
    using Work = std::function<void()>;

    virtual ~Queue() = default;
    // Post and postAfter may be called from any thread.
    virtual void post(Work work) = 0;
    virtual std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) = 0;
    // Whether the caller is running on this queue.
    virtual bool isCurrent() const = 0;
    virtual std::string label() const = 0;

    // The Qt main thread. Needs the QCoreApplication to exist.
    static Queue& main();
    // The same queue, for holders that keep their queue by shared pointer (it is never destroyed).
    static std::shared_ptr<Queue> sharedMain();
};

// The Qt main thread's event loop.
class MainQueue final : public Queue {
public:
    void post(Work work) override;
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return "main"; }
};

// One thread with its own Qt event loop, so sockets created on it deliver their signals there.
// Destroying the queue ends its thread; work still pending is dropped. It may be destroyed on its
// own thread (when the last owner is a closure it runs): the thread then ends after that work.
class SerialQueue final : public Queue {
public:
    enum class Priority {
        normal,
        // Work a person waits for frame by frame (screen capture, sound): on Linux the thread's nice value
        // goes up to userInteractiveBoost below that of the thread that made the queue, as far as the
        // user may (RLIMIT_NICE, or CAP_SYS_NICE); where the user may not, it stays as it was. Threads the
        // queue's work starts (an encoder's) inherit it.
        userInteractive,
    };
    static constexpr int userInteractiveBoost = 10;

    explicit SerialQueue(std::string label, Priority priority = Priority::normal);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Work work) override;
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return label_; }
    Priority priority() const { return priority_; }

    // Moves `object`, made on the calling thread and without a parent, to this queue's thread; its events and
    // signals are delivered there from now on. Called on the object's thread.
    void adopt(QObject* object) const;

    // One queue for everyone who asks by this label while any of them still holds it; a new one after that,
    // so no thread outlives its last user.
    static std::shared_ptr<SerialQueue> shared(const std::string& label);

    // Threads of serial queues that have not yet ended, those of queues destroyed on their own thread
    // included, which end by themselves. A program ending after its connections waits for none to be left,
    // so that no thread is cut off halfway through its last work.
    static int running();

private:
    std::string label_;
    Priority priority_;
    QThread* thread_;
    QObject* context_;  // lives on thread_; the receiver of posted work
};

// For tests: nothing runs until the test says so, and time is a FakeClock that moves only by advance(),
// so a deadline of hours passes instantly. Counts as current on the thread that made it.
class ManualQueue final : public Queue {
public:
    explicit ManualQueue(FakeClock& clock, std::string label = "manual");

    void post(Work work) override;
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return label_; }

    // Runs posted work, including work posted meanwhile, until none is left; returns how many ran.
    std::size_t runPending();
    // Moves the clock forward, running every timer that falls due at its own time, in time order,
    // with the posted work it causes; then runs what is pending.
    void advance(double seconds);
    // Timers neither fired nor cancelled.
    std::size_t pendingTimers() const;

private:
    struct Scheduled {
        double due;
        std::uint64_t order;
        std::shared_ptr<QueueTimer> timer;
    };

    FakeClock& clock_;
    std::string label_;
    std::thread::id ownerThread_;
    mutable std::mutex mutex_;
    std::vector<Work> posted_;
    std::vector<Scheduled> timers_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace kelderin
