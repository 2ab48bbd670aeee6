#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/ReplayGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kelderin;

TEST(ReplayGuard, RemembersNoncesForTheWindowWithinItsLimit) {
    const Bytes first(12, 1), second(12, 2);
    ReplayGuard guard(1);
    EXPECT_TRUE(guard.admit(first, 1000));
    EXPECT_FALSE(guard.admit(first, 1000));
    EXPECT_FALSE(guard.admit(second, 1000));       // full
    EXPECT_FALSE(guard.admit(second, 1179.9));     // the first is not yet 180 seconds old
    EXPECT_TRUE(guard.admit(second, 1180));        // now it is, and goes
    EXPECT_FALSE(guard.admit(second, 1359.9));
    EXPECT_TRUE(guard.admit(second, 1360));        // a nonce may come back once forgotten

    // An entry dated in the future stays.
    ReplayGuard skewed(4);
    EXPECT_TRUE(skewed.admit(first, 5000));
    EXPECT_FALSE(skewed.admit(first, 4000));
}

TEST(ReplayGuard, AdmitsEachNonceOnceAcrossThreadsUpToTheLimit) {
    ReplayGuard guard(4096);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 1000; ++i) {
                // Threads share half their nonces, so each of those must be admitted by one of them only.
                Bytes nonce(12, 0);
                BigEndian::store(nonce.data(), i);
                BigEndian::store(nonce.data() + 4, static_cast<std::uint32_t>(t % 2 == 0 ? 0 : t));
                if (guard.admit(nonce, 100)) ++admitted;
            }
        });
    for (auto& thread : threads) thread.join();
    // 1000 shared nonces and 4 × 1000 own ones: more than the limit, so exactly the limit gets in.
    EXPECT_EQ(admitted.load(), 4096);
}
