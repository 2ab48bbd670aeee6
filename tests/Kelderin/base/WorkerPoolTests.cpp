#include "Kelderin/base/WorkerPool.h"

#include "support/Gate.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using kelderin::WorkerPool;
using testsupport::Gate;
using testsupport::waitFor;

// Two items stuck for good: the work behind them still runs, on threads started in their place but never more than
// the pool's bound, and once the stuck ones come back the pool shrinks to its size again.
TEST(WorkerPool, StuckItemsHoldUpOnlyThemselvesAndThePoolStaysBounded) {
    const auto gate = std::make_shared<Gate>();
    const auto pool = std::make_shared<WorkerPool>("test-pool", 2, 0.05, 3);
    for (int i = 0; i < 2; ++i) pool->post([gate] { gate->wait(); });
    ASSERT_TRUE(waitFor([&] { return gate->waiting() == 2; }));

    std::atomic<int> ran = 0;
    std::atomic<bool> onPool = false;
    for (int i = 0; i < 5; ++i)
        pool->post([&, pool] {
            onPool = pool->isCurrent();
            ++ran;
        });
    ASSERT_TRUE(waitFor([&] { return ran == 5; })) << "the work waited behind the stuck items";
    EXPECT_TRUE(onPool);
    EXPECT_FALSE(pool->isCurrent());
    EXPECT_EQ(pool->threads(), 3u);

    gate->open();
    ASSERT_TRUE(waitFor([&] { return gate->waiting() == 0; }));
    pool->post([&] { ++ran; });
    EXPECT_TRUE(waitFor([&] { return ran == 6 && pool->threads() == 2; }));
}

TEST(WorkerPool, TimersRunOnThePoolAndACancelledOneNever) {
    const auto pool = std::make_shared<WorkerPool>("test-pool", 1, 5, 1);
    std::atomic<int> fired = 0;
    pool->postAfter(0.02, [&] { fired += 1; });
    pool->postAfter(0.01, [&] { fired += 10; })->cancel();
    pool->postAfter(0, [&] { fired += 100; });
    EXPECT_TRUE(waitFor([&] { return fired == 101; }));
}

// A pool let go while one of its items sleeps in the kernel: nothing waits for that item, which ends on its own.
TEST(WorkerPool, GoesWithoutWaitingForAStuckItem) {
    const auto gate = std::make_shared<Gate>();
    std::atomic<bool> dropped = false;
    {
        WorkerPool pool("test-pool", 1, 5, 1);
        pool.post([gate] { gate->wait(); });
        ASSERT_TRUE(waitFor([&] { return gate->waiting() == 1; }));
        const std::shared_ptr<int> held(new int(0), [&](int* value) {
            delete value;
            dropped = true;
        });
        pool.post([held] {});
    }
    EXPECT_TRUE(dropped) << "work still waiting is dropped with the pool";
    gate->open();
    EXPECT_TRUE(waitFor([&] { return gate->waiting() == 0; }));
}

// Pools by label: every caller of one label gets one pool while any holds it. Twelve of them with every thread stuck
// (twelve file systems whose servers stopped) hold up a thirteenth not at all, nor do they grow past their own
// workers; a pool's threads end once idle, and a pool nobody holds is gone.
TEST(WorkerPool, PoolsByLabelAreEachOnTheirOwnThreadsAndEndThemWhenIdle) {
    const auto gate = std::make_shared<Gate>();
    std::vector<std::shared_ptr<WorkerPool>> stuck;
    for (int i = 0; i < 12; ++i) {
        stuck.push_back(WorkerPool::shared("test-fs " + std::to_string(i), 3, 0.05));
        for (int j = 0; j < 5; ++j) stuck.back()->post([gate] { gate->wait(); });
    }
    ASSERT_TRUE(waitFor([&] { return gate->waiting() == 36; }));

    auto home = WorkerPool::shared("test-fs home", 3, 0.05);
    EXPECT_EQ(home, WorkerPool::shared("test-fs home", 1, 5)) << "one pool for one label";
    std::atomic<int> ran = 0;
    for (int i = 0; i < 100; ++i) home->post([&] { ++ran; });
    ASSERT_TRUE(waitFor([&] { return ran == 100; })) << "the work waited behind the stuck pools";
    for (const auto& pool : stuck) EXPECT_EQ(pool->threads(), 3u);
    EXPECT_EQ(gate->waiting(), 36) << "no stuck pool ran more than its workers";
    EXPECT_TRUE(waitFor([&] { return home->threads() == 0; })) << "idle threads stayed";
    home->post([&] { ++ran; });
    EXPECT_TRUE(waitFor([&] { return ran == 101; }));

    gate->open();
    EXPECT_TRUE(waitFor([&] {
        return std::all_of(stuck.begin(), stuck.end(), [](const auto& pool) { return pool->threads() == 0; });
    }));
    const std::weak_ptr<WorkerPool> weak = home;
    home.reset();
    EXPECT_TRUE(weak.expired());
}
