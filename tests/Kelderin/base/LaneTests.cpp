#include "Kelderin/base/Lane.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/WorkerPool.h"
#include "support/Gate.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using kelderin::FakeClock;
using kelderin::Lane;
using kelderin::ManualQueue;
using kelderin::WorkerPool;
using testsupport::Gate;
using testsupport::waitFor;

// A file system that never answers, under ten pieces of work: only its lane's two hold threads of the pool, the
// rest wait in the lane, and a hundred pieces for another file system all run meanwhile on a pool that never grows
// past its bound. Once the stuck ones come back, the waiting ones run too.
TEST(Lane, WorkThatNeverReturnsHoldsOnlyItsLanesShareOfThePool) {
    const auto gate = std::make_shared<Gate>();
    const auto pool = std::make_shared<WorkerPool>("test-lanes", 2, 0.05, 4);
    const auto stuck = Lane::create("stuck", pool, 2);
    const auto healthy = Lane::create("healthy", pool, 2);
    std::atomic<int> stuckRan = 0;
    std::atomic<int> mostAtOnce = 0;
    std::atomic<int> atOnce = 0;
    for (int i = 0; i < 10; ++i)
        stuck->post([&, gate] {
            const int now = ++atOnce;
            for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
            }
            gate->wait();
            --atOnce;
            ++stuckRan;
        });
    ASSERT_TRUE(waitFor([&] { return gate->waiting() == 2; }));
    EXPECT_EQ(stuck->running(), 2u);
    EXPECT_EQ(stuck->waiting(), 8u);

    std::atomic<int> healthyRan = 0;
    std::atomic<bool> onLane = false;
    for (int i = 0; i < 100; ++i)
        healthy->post([&, healthy] {
            onLane = healthy->isCurrent();
            ++healthyRan;
        });
    ASSERT_TRUE(waitFor([&] { return healthyRan == 100; }));
    EXPECT_TRUE(onLane);
    EXPECT_FALSE(stuck->isCurrent());
    EXPECT_EQ(gate->waiting(), 2) << "no other item of the stuck lane started";
    EXPECT_LE(pool->threads(), 4u);

    gate->open();
    ASSERT_TRUE(waitFor([&] { return stuckRan == 10; }));
    EXPECT_EQ(mostAtOnce, 2);
    EXPECT_TRUE(waitFor([&] { return stuck->running() == 0 && stuck->waiting() == 0; }));
}

// Callers of one key on one target share one lane, and its bound holds for all of them; another key or another
// target is another lane. A lane nobody holds and with nothing under way is gone; a timer takes its turn in the lane.
TEST(Lane, OneKeyOnOneTargetIsOneSharedLane) {
    FakeClock clock;
    const auto target = std::make_shared<ManualQueue>(clock);
    const auto other = std::make_shared<ManualQueue>(clock);
    auto first = Lane::shared(target, "8:1", 1);
    auto second = Lane::shared(target, "8:1", 1);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, Lane::shared(target, "0:45", 1));
    EXPECT_NE(first, Lane::shared(other, "8:1", 1));

    std::vector<int> order;
    first->post([&] { order.push_back(1); });
    second->post([&] { order.push_back(2); });
    first->postAfter(1, [&] { order.push_back(3); });
    EXPECT_EQ(first->running(), 1u);
    EXPECT_EQ(second->waiting(), 1u);
    target->runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    target->advance(1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    const std::weak_ptr<Lane> weak = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(weak.expired());
}
