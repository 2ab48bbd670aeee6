#pragma once

#include "Kelderin/base/Queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelderin {

// A few threads for blocking work that may never come back: a read from a mount whose server is gone sleeps in
// the kernel until the server returns. Unlike a serial queue, items run side by side, so a caller that needs
// its items in order posts the next only when the last has answered. An item busy for longer than `stuckAfter`
// no longer counts as one of the `workers`: the pool starts another thread in its place, up to `maxThreads` in
// all, so one dead mount stalls only the work that went to it. With `idleSeconds`, a thread that found no work for
// that long ends, so a pool nobody uses holds no thread. Its threads are never joined: a thread stuck in the kernel
// must not hold up the end of the program.
class WorkerPool final : public Queue {
public:
    WorkerPool(std::string label, std::size_t workers, double stuckAfter, std::size_t maxThreads,
               double idleSeconds = 0);
    // Lets idle threads end; busy ones end after their item.
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Work work) override;
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return state_->label; }

    // Threads the pool has now, stuck ones included.
    std::size_t threads() const;

    // The one pool named `label` that every caller gets while any holds it: `workers` threads that never count as
    // stuck (one more would only stick in the same place), each ended after `idleSeconds` without work. The file
    // work of each file system runs on a pool of its own, so however many mounts stop answering, each holds only
    // its own threads, and their number is the machine's mounts.
    static std::shared_ptr<WorkerPool> shared(const std::string& label, std::size_t workers, double idleSeconds);

private:
    using Time = std::chrono::steady_clock::time_point;
    struct Timed {
        Time due;
        std::shared_ptr<QueueTimer> timer;
    };
    // Shared with the threads, which may outlive the pool.
    struct State {
        std::string label;
        std::size_t workers;
        std::chrono::steady_clock::duration stuckAfter;
        std::size_t maxThreads;
        std::chrono::steady_clock::duration idleFor{};  // zero: idle threads stay
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Work> work;
        std::vector<Timed> timers;
        std::map<std::size_t, Time> busySince;  // by thread number
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::size_t nextThread = 0;
        bool watching = false;  // a watcher waits for busy items to count as stuck
        std::condition_variable watcherWake;
        bool closing = false;

        std::size_t stuck(Time now) const;
    };
    // Starts a thread when none is idle and fewer than `workers` are making progress; when work waits behind
    // busy items that are not yet stuck, a watcher (which runs no work, so never sticks) looks again when the
    // first of them would be. Under the lock.
    static void grow(const std::shared_ptr<State>& state);
    static void startWorker(const std::shared_ptr<State>& state);
    static void run(std::shared_ptr<State> state, std::size_t number);
    static void watch(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace kelderin
