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
    std::atomic<bool> done = false;
    std::thread capture([&] {
        while (!done) record.canSend();
    });
    for (int i = 0; i < 50; ++i) {
        fakes.queue->advance(HostService::pingInterval);
        send(RemoteMessage::Pong{phone->all<RemoteMessage::Ping>().back().nonce});
    }
    done = true;
    capture.join();
    EXPECT_TRUE(record.canSend());
}

