#include "Kelderin/base/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace kelderin {

namespace {

thread_local const void* currentPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::string label, std::size_t workers, double stuckAfter, std::size_t maxThreads,
                       double idleSeconds)
    : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->workers = std::max<std::size_t>(workers, 1);
    state_->stuckAfter = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(stuckAfter));
    state_->maxThreads = std::max(maxThreads, state_->workers);
    state_->idleFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(idleSeconds, 0.0)));
}

WorkerPool::~WorkerPool() {
    std::deque<Work> dropped;
    std::vector<Timed> timers;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        dropped.swap(state_->work);
        timers.swap(state_->timers);
    }
    state_->wake.notify_all();
    state_->watcherWake.notify_all();
    // `dropped` and `timers` go here, outside the lock: their captures may post elsewhere when destroyed.
}

void WorkerPool::post(Work work) {
    std::unique_lock lock(state_->mutex);
    if (state_->closing) return;
    state_->work.push_back(std::move(work));
    grow(state_);
    state_->wake.notify_one();
}

std::shared_ptr<QueueTimer> WorkerPool::postAfter(double seconds, Work work) {
    auto timer = std::make_shared<QueueTimer>(std::move(work));
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::unique_lock lock(state_->mutex);
    if (state_->closing) return timer;
    state_->timers.push_back({due, timer});
    grow(state_);
    // Every idle thread looks again at how long it may sleep.
    state_->wake.notify_all();
    return timer;
}

bool WorkerPool::isCurrent() const { return currentPool == state_.get(); }

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::shared_ptr<WorkerPool> WorkerPool::shared(const std::string& label, std::size_t workers, double idleSeconds) {
    static std::mutex mutex;
    static auto* pools = new std::map<std::string, std::weak_ptr<WorkerPool>>();
    std::lock_guard lock(mutex);
    std::erase_if(*pools, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = (*pools)[label];
    if (auto pool = slot.lock()) return pool;
    // Never stuck: stuckAfter is a day, and no thread is added beside the workers.
    auto pool = std::make_shared<WorkerPool>(label, workers, 86400.0, workers, idleSeconds);
    slot = pool;
    return pool;
}

std::size_t WorkerPool::State::stuck(Time now) const {
    return std::size_t(std::count_if(busySince.begin(), busySince.end(),
                                     [&](const auto& busy) { return now - busy.second >= stuckAfter; }));
}

namespace {

template <class State>
bool shouldGrow(const State& state, std::chrono::steady_clock::time_point now) {
    return state.idle == 0 && state.threads < state.maxThreads && state.threads - state.stuck(now) < state.workers;
}

}  // namespace

void WorkerPool::grow(const std::shared_ptr<State>& state) {
    if (shouldGrow(*state, std::chrono::steady_clock::now())) return startWorker(state);
    if (state->watching || state->work.empty() || state->idle > 0 || state->threads >= state->maxThreads) return;
    state->watching = true;
    try {
        std::thread(watch, state).detach();
    } catch (const std::system_error&) {
        state->watching = false;
    }
}

void WorkerPool::startWorker(const std::shared_ptr<State>& state) {
    const std::size_t number = state->nextThread++;
    ++state->threads;
    try {
        std::thread(run, state, number).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the work waits for the next post or a thread that frees.
        --state->threads;
    }
}

void WorkerPool::watch(std::shared_ptr<State> state) {
    ::pthread_setname_np(::pthread_self(), (state->label.substr(0, 13) + "-w").c_str());
    std::unique_lock lock(state->mutex);
    while (!state->closing && !state->work.empty() && state->idle == 0 && state->threads < state->maxThreads) {
        // When the next busy item would count as stuck; none: the threads started meanwhile take the work.
        const auto now = std::chrono::steady_clock::now();
        std::optional<Time> next;
        for (const auto& [number, since] : state->busySince)
            if (since + state->stuckAfter > now && (!next || since + state->stuckAfter < *next))
                next = since + state->stuckAfter;
        if (!next) break;
        state->watcherWake.wait_until(lock, *next);
        if (shouldGrow(*state, std::chrono::steady_clock::now())) startWorker(state);
    }
    state->watching = false;
}

void WorkerPool::run(std::shared_ptr<State> state, std::size_t number) {
    ::pthread_setname_np(::pthread_self(), state->label.substr(0, 15).c_str());
    currentPool = state.get();
    std::unique_lock lock(state->mutex);
    while (!state->closing) {
        const auto now = std::chrono::steady_clock::now();
        const auto earliest = std::min_element(state->timers.begin(), state->timers.end(),
                                               [](const Timed& a, const Timed& b) { return a.due < b.due; });
        Work item;
        if (earliest != state->timers.end() && earliest->due <= now) {
            item = [timer = earliest->timer] { timer->fire(); };
            state->timers.erase(earliest);
        } else if (!state->work.empty()) {
            item = std::move(state->work.front());
            state->work.pop_front();
            if (!state->work.empty()) grow(state);
        } else {
            // A thread started in place of a stuck one ends once that one is back and nothing waits.
            if (state->threads - state->stuck(now) > state->workers) break;
            ++state->idle;
            const bool idleEnds = state->idleFor != std::chrono::steady_clock::duration::zero();
            std::cv_status waited = std::cv_status::no_timeout;
            if (earliest != state->timers.end() && (!idleEnds || earliest->due < now + state->idleFor))
                state->wake.wait_until(lock, earliest->due);
            else if (idleEnds) waited = state->wake.wait_until(lock, now + state->idleFor);
            else state->wake.wait(lock);
            --state->idle;
            // Nothing came for idleFor: the thread ends, and the next post starts one again.
            if (waited == std::cv_status::timeout && state->work.empty() && state->timers.empty()) break;
            continue;
        }
        state->busySince[number] = now;
        lock.unlock();
        try {
            item();
        } catch (...) {
            // Work must not throw; a thread that let it out would be lost to the pool.
        }
        item = nullptr;
        lock.lock();
        state->busySince.erase(number);
    }
    --state->threads;
}

}  // namespace kelderin
