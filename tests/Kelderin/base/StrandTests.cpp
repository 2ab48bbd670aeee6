#include "Kelderin/base/Strand.h"

#include "Kelderin/base/Clock.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace kelderin;
using testsupport::waitFor;

namespace {

// What a strand's work saw: its index, its thread, and whether the strand (alone) counted as current.
struct Trace {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<QThread*> threads;
    bool alwaysCurrent = true;

    void note(int index, const Strand& strand, const Strand* other = nullptr) {
        std::lock_guard lock(mutex);
        order.push_back(index);
        threads.push_back(QThread::currentThread());
        alwaysCurrent = alwaysCurrent && strand.isCurrent() && !(other && other->isCurrent());
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

}  // namespace

TEST(Strand, ManyStrandsShareOneThreadAndEachKeepsItsOwnOrder) {
    auto shared = std::make_shared<SerialQueue>("test.shared");
    constexpr int strands = 40, items = 3 * Strand::turn;
    std::vector<std::shared_ptr<Strand>> all;
    std::vector<Trace> traces(strands);
    for (int s = 0; s < strands; ++s) all.push_back(Strand::create("test.strand", shared));
    // Posted from two threads at once, each strand's work in its own order.
    std::thread other([&] {
        for (int i = 0; i < items; ++i)
            for (int s = 0; s < strands; s += 2) all[s]->post([&, s, i] { traces[s].note(i, *all[s], all[s + 1].get()); });
    });
    for (int i = 0; i < items; ++i)
        for (int s = 1; s < strands; s += 2) all[s]->post([&, s, i] { traces[s].note(i, *all[s], all[s - 1].get()); });
    other.join();
    ASSERT_TRUE(waitFor([&] {
        for (auto& trace : traces)
            if (trace.size() != items) return false;
        return true;
    }));
    for (auto& trace : traces) {
        std::lock_guard lock(trace.mutex);
        for (int i = 0; i < items; ++i) EXPECT_EQ(trace.order[i], i);
        EXPECT_TRUE(trace.alwaysCurrent);
        for (QThread* thread : trace.threads) EXPECT_EQ(thread->objectName(), "test.shared");
    }
    EXPECT_FALSE(all[0]->isCurrent());
}

// Work posted from another thread while the strand moves keeps its order; a timer started before the move
// runs after it, on the new thread.
TEST(Strand, MovesToAnotherQueueFromInsideItselfKeepingItsOrderAndItsTimers) {
    auto shared = std::make_shared<SerialQueue>("test.shared");
    auto strand = Strand::create("test.strand", shared);
    Trace trace;
    std::atomic<QThread*> timerThread = nullptr;
    std::atomic<bool> timerWasCurrent = false;
    strand->post([&] {
        strand->postAfter(0.05, [&] {
            timerThread = QThread::currentThread();
            timerWasCurrent = strand->isCurrent();
        });
    });
    constexpr int items = 400, moveAt = 100;
    std::thread poster([&] {
        for (int i = 0; i < items; ++i) {
            strand->post([&, i] {
                trace.note(i, *strand);
                if (i == moveAt) strand->moveTo(std::make_shared<SerialQueue>("test.own"));
            });
        }
    });
    poster.join();
    ASSERT_TRUE(waitFor([&] { return trace.size() == items && timerThread.load(); }));
    std::lock_guard lock(trace.mutex);
    for (int i = 0; i < items; ++i) {
        ASSERT_EQ(trace.order[i], i);
        EXPECT_EQ(trace.threads[i]->objectName(), i <= moveAt ? "test.shared" : "test.own") << i;
    }
    EXPECT_TRUE(trace.alwaysCurrent);
    EXPECT_EQ(timerThread.load()->objectName(), "test.own");
    EXPECT_TRUE(timerWasCurrent);
}

TEST(Strand, WorkAndTimersStillPendingAreDroppedWithTheStrand) {
    FakeClock clock;
    auto target = std::make_shared<ManualQueue>(clock);
    auto strand = Strand::create("test.strand", target);
    int ran = 0;
    auto held = std::make_shared<int>(0);
    strand->post([&ran, held] { ++ran; });
    strand->postAfter(1.0, [&ran, held] { ran += 10; });
    auto cancelled = strand->postAfter(0.5, [&ran, held] { ran += 100; });
    target->runPending();
    EXPECT_EQ(ran, 1);
    cancelled->cancel();
    target->advance(0.6);
    EXPECT_EQ(ran, 1) << "a cancelled timer never runs";
    strand->post([&ran, held] { ran += 1000; });
    strand.reset();
    EXPECT_EQ(held.use_count(), 2) << "only the timer's work is still held, by the target's timer";
    target->advance(1.0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(held.use_count(), 1);
}
