// The host's send test, asked on the capture thread while the main thread records pings and pongs: also run
// under ThreadSanitizer (tsan_tests).
#include "HostSessionFixture.h"

#include <atomic>
#include <thread>

using dunmere::HostService;
using dunmere::StreamerApi;
using kelderin::RemoteMessage;
using testsupport::HostSession;

using StreamingThreads = HostSession;

TEST_F(StreamingThreads, TheSendTestIsSafeFromTheCaptureThread) {
    connect();
    send(RemoteMessage::StartStream{1280});
    auto& record = *fakes.streamers.made.back();
    record.finishStart(StreamerApi::StartOutcome{StreamerApi::Started{1280, 720, 7}, {}});
    fakes.queue->runPending();
    fakes.queue->advance(HostService::pingInterval);
    const auto nonce = phone->all<RemoteMessage::Ping>().back().nonce;
    // The clock stands still meanwhile (the fake one is not made for threads); the meter, its lock and the
    // connection's video backlog are what the two threads share.
    std::atomic<bool> done = false;
    std::thread capture([&] {
        while (!done) record.canSend();
    });
    for (int i = 0; i < 50; ++i) {
        send(RemoteMessage::Pong{nonce - std::uint64_t(i % 3)});
        record.onPacket(kelderin::VideoPacket{});
        fakes.queue->runPending();
    }
    done = true;
    capture.join();
    EXPECT_TRUE(record.canSend());
}
