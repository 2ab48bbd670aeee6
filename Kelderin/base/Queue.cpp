#include "Kelderin/base/Queue.h"

#include "Kelderin/base/Clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define OSTREL_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_TSAN_HANDOFF 1
#endif
#endif
#ifdef OSTREL_TSAN_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

namespace kelderin {

void QueueTimer::cancel() {
    std::function<void()> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(work_);
    }
    // `released` dies here, outside the lock: its captures may have destructors that post or cancel.
}

bool QueueTimer::isCancelled() const {
    std::lock_guard lock(mutex_);
    return !work_;
}

void QueueTimer::fire() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(work_);
    }
    if (work) work();
}

namespace {

int toMilliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
}

// Qt orders threads with locks ThreadSanitizer cannot see (its own futex-based mutexes), so under that
// sanitizer the two places where our work crosses threads through Qt state the edge themselves:
// - posted work travels in an event of its own type, released once built and acquired before it is read on
//   the receiving side, whether its work runs or is dropped with its receiver;
// - a serial queue's thread releases its QThread as the last thing it does, and whoever waited for that
//   thread to end acquires it before touching what the thread touched. QThread::wait sees a thread that
//   has already finished through Qt's mutex alone, so without this a queue destroyed after its thread ended
//   looked unordered with the thread's last work.
void handOver([[maybe_unused]] const void* object) {
#ifdef OSTREL_TSAN_HANDOFF
    __tsan_release(const_cast<void*>(object));
#endif
}
void takeOver([[maybe_unused]] const void* object) {
#ifdef OSTREL_TSAN_HANDOFF
    __tsan_acquire(const_cast<void*>(object));
#endif
}

class WorkEvent final : public QEvent {
public:
    static Type workType() {
        static const Type type = static_cast<Type>(QEvent::registerEventType());
        return type;
    }
    explicit WorkEvent(Queue::Work work) : QEvent(workType()), work_(std::move(work)) {}
    ~WorkEvent() override { takeOver(this); }

    void run() { work_(); }

private:
    Queue::Work work_;
};

// Runs the work events posted to it on its thread.
class WorkReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        takeOver(event);
        if (event->type() != WorkEvent::workType()) return QObject::event(event);
        static_cast<WorkEvent*>(event)->run();
        return true;
    }
};

void postTo(QObject* receiver, Queue::Work work) {
    auto* event = new WorkEvent(std::move(work));
    handOver(event);
    QCoreApplication::postEvent(receiver, event);
}

// The receiver of the main queue's work, made on first use and living on the main thread.
QObject* mainReceiver() {
    static QObject* const receiver = [] {
        auto* object = new WorkReceiver;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return receiver;
}

// Starts a Qt timer for `timer` on the thread of `context`; QTimer must be started on its own thread.
std::shared_ptr<QueueTimer> startTimerOn(QObject* context, bool onThatThread, double seconds, Queue::Work work) {
    auto timer = std::make_shared<QueueTimer>(std::move(work));
    auto start = [context, timer, ms = toMilliseconds(seconds)] {
        if (timer->isCancelled()) return;
        QTimer::singleShot(ms, Qt::PreciseTimer, context, [timer] { timer->fire(); });
    };
    if (onThatThread) start();
    else postTo(context, std::move(start));
    return timer;
}

}  // namespace

Queue& Queue::main() {
    static MainQueue queue;
    return queue;
}

std::shared_ptr<Queue> Queue::sharedMain() { return std::shared_ptr<Queue>(std::shared_ptr<Queue>(), &main()); }

void MainQueue::post(Work work) { postTo(mainReceiver(), std::move(work)); }

std::shared_ptr<QueueTimer> MainQueue::postAfter(double seconds, Work work) {
    return startTimerOn(mainReceiver(), isCurrent(), seconds, std::move(work));
}

bool MainQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {

// Threads whose queue was destroyed by work on the thread itself, which cannot wait for itself. Whoever ends
// a queue next deletes those that have ended by then: not left to the thread that made the queue, whose loop
// may never turn again (at quit), which would lose them.
class OrphanThreads {
public:
    void add(QThread* thread) {
        std::lock_guard lock(mutex_);
        threads_.push_back(thread);
    }
    // Never blocks: one still ending stays for the next time.
    void reap() {
        std::vector<QThread*> ended;
        {
            std::lock_guard lock(mutex_);
            const auto still = std::stable_partition(threads_.begin(), threads_.end(), [](QThread* thread) {
                return thread == QThread::currentThread() || !thread->wait(QDeadlineTimer(0));
            });
            ended.assign(still, threads_.end());
            threads_.erase(still, threads_.end());
        }
        for (QThread* thread : ended) {
            takeOver(thread);
            delete thread;
        }
    }

private:
    std::mutex mutex_;
    std::vector<QThread*> threads_;
};

std::atomic<int> runningThreads = 0;

// Lowers the calling thread's nice value by up to `boost`, to the lowest the user may set: on Linux each
// thread has its own, set through its thread id. An unprivileged user may go down only to 20 - RLIMIT_NICE.
void raiseCurrentThread(int boost) {
#ifdef __linux__
    const pid_t thread = gettid();
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (errno != 0) return;
    const int wanted = std::max(-20, current - boost);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), wanted) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const int lowest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (lowest < current) setpriority(PRIO_PROCESS, static_cast<id_t>(thread), std::max(wanted, lowest));
#else
    (void)boost;
#endif
}

OrphanThreads& orphanThreads() {
    // Never destroyed: a queue may still end on its own thread while the process exits.
    static auto* orphans = new OrphanThreads;
    return *orphans;
}

}  // namespace

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), priority_(priority), thread_(new QThread), context_(new WorkReceiver) {
    thread_->setObjectName(QString::fromStdString(label_));
    if (priority_ == Priority::userInteractive) {
        // On the thread, before any work runs on it.
        QObject::connect(thread_, &QThread::started, thread_, [] { raiseCurrentThread(userInteractiveBoost); },
                         Qt::DirectConnection);
    }
    // As the thread ends, on the thread: the context goes with the work still queued for it, and then
    // OpenSSL's per-thread state (random generators, error queues), which it would otherwise free from a
    // thread-exit handler that may run after wait() has returned. Not by deleteLater: that is delivered
    // through the application, which may be gone by then (at quit), and the context would never go.
    QObject::connect(thread_, &QThread::finished, thread_, [context = context_, thread = thread_] {
        delete context;
        OPENSSL_thread_stop();
        --runningThreads;
        handOver(thread);
    }, Qt::DirectConnection);
    context_->moveToThread(thread_);
    ++runningThreads;
    thread_->start();
}

SerialQueue::~SerialQueue() {
    thread_->quit();  // the context goes as the thread ends, so posted work still queued is dropped
    if (isCurrent()) {
        orphanThreads().add(thread_);  // destroyed by work running on this very thread
        return;
    }
    thread_->wait();
    takeOver(thread_);
    delete thread_;
    orphanThreads().reap();
}

void SerialQueue::post(Work work) { postTo(context_, std::move(work)); }

std::shared_ptr<QueueTimer> SerialQueue::postAfter(double seconds, Work work) {
    return startTimerOn(context_, isCurrent(), seconds, std::move(work));
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == thread_; }

int SerialQueue::running() { return runningThreads; }

void SerialQueue::adopt(QObject* object) const { object->moveToThread(thread_); }

std::shared_ptr<SerialQueue> SerialQueue::shared(const std::string& label) {
    static std::mutex mutex;
    static auto* queues = new std::vector<std::pair<std::string, std::weak_ptr<SerialQueue>>>;  // never destroyed
    std::lock_guard lock(mutex);
    std::erase_if(*queues, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [name, weak] : *queues) {
        if (name != label) continue;
        if (auto queue = weak.lock()) return queue;
    }
    auto queue = std::make_shared<SerialQueue>(label);
    queues->emplace_back(label, queue);
    return queue;
}

ManualQueue::ManualQueue(FakeClock& clock, std::string label)
    : clock_(clock), label_(std::move(label)), ownerThread_(std::this_thread::get_id()) {}

void ManualQueue::post(Work work) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
}

std::shared_ptr<QueueTimer> ManualQueue::postAfter(double seconds, Work work) {
    auto timer = std::make_shared<QueueTimer>(std::move(work));
    std::lock_guard lock(mutex_);
    timers_.push_back({clock_.monotonic() + std::max(seconds, 0.0), nextOrder_++, timer});
    return timer;
}

bool ManualQueue::isCurrent() const { return std::this_thread::get_id() == ownerThread_; }

std::size_t ManualQueue::runPending() {
    std::size_t ran = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return ran;
            work = std::move(posted_.front());
            posted_.erase(posted_.begin());
        }
        work();
        ++ran;
    }
}

void ManualQueue::advance(double seconds) {
    const double end = clock_.monotonic() + seconds;
    runPending();
    for (;;) {
        std::shared_ptr<QueueTimer> timer;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(timers_, [](const Scheduled& s) { return s.timer->isCancelled(); });
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == timers_.end() || next->due > end) break;
            if (next->due > clock_.monotonic()) clock_.advance(next->due - clock_.monotonic());
            timer = std::move(next->timer);
            timers_.erase(next);
        }
        timer->fire();
        runPending();
    }
    if (end > clock_.monotonic()) clock_.advance(end - clock_.monotonic());
    runPending();
}

std::size_t ManualQueue::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return std::count_if(timers_.begin(), timers_.end(), [](const Scheduled& s) { return !s.timer->isCancelled(); });
}

}  // namespace kelderin
