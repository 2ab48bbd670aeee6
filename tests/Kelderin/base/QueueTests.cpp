#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QThread>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <thread>

using namespace kelderin;
using testsupport::waitFor;

TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnNamedThread) {
    SerialQueue queue("farlink.peer");
    std::vector<int> order;
    std::atomic<bool> done = false;
    std::atomic<bool> wasCurrent = false;
    QString threadName;
    for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); });
    queue.post([&] {
        wasCurrent = queue.isCurrent() && !Queue::main().isCurrent();
        threadName = QThread::currentThread()->objectName();
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(threadName, "farlink.peer");
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Cancelled from another thread, before the queue has started its Qt timer, and on the queue's own thread, after.
TEST(SerialQueue, CancelledTimerNeverRunsAndReleasesItsWork) {
    SerialQueue queue("test.timers");
    std::atomic<int> fired = 0;
    auto held = std::make_shared<int>(0);
    // The queue waits for the cancel: free, it could start and fire a 1 ms timer while this thread is
    // descheduled between postAfter and cancel on a loaded machine.
    std::latch cancelled(1);
    queue.post([&] { cancelled.wait(); });
    auto early = queue.postAfter(0.001, [&, held] { fired += 100; });
    early->cancel();
    EXPECT_EQ(held.use_count(), 1) << "cancel drops the closure at once";
    cancelled.count_down();
    std::atomic<long> heldAfterLateCancel = -1;
    queue.post([&] {
        auto late = queue.postAfter(0.001, [&, held] { fired += 100; });
        late->cancel();
        heldAfterLateCancel = held.use_count();
    });
    queue.postAfter(0.001, [&] { fired += 1; });
    ASSERT_TRUE(waitFor([&] { return fired.load() != 0; }));
    EXPECT_EQ(heldAfterLateCancel.load(), 1);
    // Work posted after the live timer fired has run, so a cancelled one with the same delay would have too.
    std::atomic<bool> drained = false;
    queue.postAfter(0.002, [&] { drained = true; });
    ASSERT_TRUE(waitFor([&] { return drained.load(); }));
    EXPECT_EQ(fired.load(), 1);
}

TEST(SerialQueue, CanBeDestroyedByWorkRunningOnItAndItsThreadStillEnds) {
    const int before = SerialQueue::running();
    auto queue = std::make_shared<SerialQueue>("test.self");
    EXPECT_EQ(SerialQueue::running(), before + 1);
    std::atomic<bool> ran = false;
    std::weak_ptr<SerialQueue> watch = queue;
    // The last owner is the closure itself: the queue dies on its own thread and must not wait for itself.
    Queue* raw = queue.get();
    raw->post([&ran, owner = std::move(queue)]() mutable {
        owner.reset();
        ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran.load() && watch.expired(); }));
    // Nobody waits for that thread, and no loop of the thread that made the queue has to turn: it ends anyway.
    EXPECT_TRUE(waitFor([&] { return SerialQueue::running() == before; }, 5000));
    SerialQueue("test.next");  // whose end deletes the ended thread's object: the sanitizers watch that path
}

namespace {

int threadNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// The nice value a thread made now may lower itself to when it asks for `boost` less: found by a throwaway
// thread trying each step (root and RLIMIT_NICE allow some, a plain user none).
int lowestNiceWithin(int boost) {
    int lowest = 0;
    std::thread probe([&] {
        lowest = threadNice();
        for (int wanted = std::max(-20, lowest - boost); wanted < lowest; ++wanted) {
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), wanted) == 0) {
                lowest = wanted;
                break;
            }
        }
    });
    probe.join();
    return lowest;
}

}  // namespace

TEST(SerialQueue, UserInteractiveQueueRunsItsWorkAtTheRaisedPriorityANormalOneAtTheMakersOwn) {
    const int own = threadNice();
    const int expected = lowestNiceWithin(SerialQueue::userInteractiveBoost);
    SerialQueue interactive("test.interactive", SerialQueue::Priority::userInteractive);
    SerialQueue normal("test.normal");
    EXPECT_EQ(interactive.priority(), SerialQueue::Priority::userInteractive);
    EXPECT_EQ(normal.priority(), SerialQueue::Priority::normal);
    std::atomic<int> interactiveNice = 100, normalNice = 100, startedNice = 100;
    interactive.post([&] {
        interactiveNice = threadNice();
        // A thread the work starts (an encoder's) inherits it.
        std::thread([&] { startedNice = threadNice(); }).join();
    });
    normal.post([&] { normalNice = threadNice(); });
    ASSERT_TRUE(waitFor([&] { return interactiveNice != 100 && normalNice != 100 && startedNice != 100; }));
    EXPECT_EQ(interactiveNice.load(), expected);
    EXPECT_EQ(startedNice.load(), expected);
    EXPECT_EQ(normalNice.load(), own);
    if (geteuid() == 0) {
        EXPECT_EQ(expected, std::max(-20, own - SerialQueue::userInteractiveBoost)) << "as root";
    }
}

TEST(MainQueue, RunsWorkAndTimersPostedFromAnotherThreadOnTheMainThread) {
    std::atomic<int> onMain = 0;
    std::thread poster([&] {
        Queue::main().post([&] { onMain += Queue::main().isCurrent() ? 1 : 100; });
        Queue::main().postAfter(0.001, [&] { onMain += Queue::main().isCurrent() ? 1 : 100; });
        Queue::main().postAfter(0.001, [&] { onMain += 1000; })->cancel();
    });
    poster.join();
    ASSERT_TRUE(waitFor([&] { return onMain.load() >= 2; }));
    std::atomic<bool> later = false;
    Queue::main().postAfter(0.005, [&] { later = true; });
    ASSERT_TRUE(waitFor([&] { return later.load(); }));
    EXPECT_EQ(onMain.load(), 2);
}

TEST(ManualQueue, RunsNothingUntilToldAndTimersAtTheirOwnTimeInOrder) {
    FakeClock clock;
    ManualQueue queue(clock);
    const double start = clock.monotonic();
    std::vector<std::pair<std::string, double>> log;
    auto note = [&](std::string what) { log.emplace_back(std::move(what), clock.monotonic() - start); };

    queue.post([&] { note("posted"); });
    queue.postAfter(8.0, [&] { note("8s"); });
    queue.postAfter(1.0, [&] {
        note("1s");
        queue.post([&] { note("posted by 1s"); });
        queue.postAfter(2.0, [&] { note("3s, set by 1s"); });
    });
    queue.postAfter(10.0, [&] { note("10s"); })->cancel();
    queue.postAfter(20.0, [&] { note("20s"); });
    EXPECT_TRUE(log.empty());

    queue.advance(10.0);
    const std::vector<std::pair<std::string, double>> expected{
        {"posted", 0}, {"1s", 1}, {"posted by 1s", 1}, {"3s, set by 1s", 3}, {"8s", 8}};
    EXPECT_EQ(log, expected);
    EXPECT_DOUBLE_EQ(clock.monotonic() - start, 10.0);
    EXPECT_EQ(queue.pendingTimers(), 1u);
    queue.advance(9.999);
    EXPECT_EQ(log.size(), 5u) << "a timer does not fire before it is due";
    queue.advance(0.001);
    EXPECT_EQ(log.back().first, "20s");
    EXPECT_EQ(queue.pendingTimers(), 0u);
}
