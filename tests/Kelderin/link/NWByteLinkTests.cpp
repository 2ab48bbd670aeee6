#include "Kelderin/link/NWByteLink.h"

#include "Kelderin/link/LinkProbe.h"
#include "Kelderin/link/RelayFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace kelderin;
using testsupport::LinkProbe;
using testsupport::DescriptorServer;
using testsupport::waitFor;

namespace {

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + i / 251);
    return bytes;
}

using State = ByteLinkState;

}  // namespace

TEST(NWByteLink, CarriesBytesBothWaysBetweenADialledAndAnAcceptedLinkOnTheirOwnQueues) {
    DescriptorServer server;
    auto client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                              std::make_shared<SerialQueue>("test.client"));
    client->start();
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
    auto host = std::make_shared<LinkProbe>(NWByteLink::accepted(server.descriptors[0]),
                                            std::make_shared<SerialQueue>("test.host"));
    host->start();
    ASSERT_TRUE(waitFor([&] { return client->states().size() == 1 && host->states().size() == 1; }));
    EXPECT_EQ(client->states(), std::vector{State::ready});
    EXPECT_EQ(host->states(), std::vector{State::ready});

    // Chunks bigger than one receive, sent without waiting, arrive whole and in order.
    const Bytes upstream = pattern(3 * 131'072 + 5);
    client->onQueue([&](ByteLink& link) {
        for (std::size_t at = 0; at < upstream.size(); at += 131'072)
            link.send(Bytes(upstream.begin() + at, upstream.begin() + std::min(upstream.size(), at + 131'072)), {});
    });
    host->onQueue([](ByteLink& link) { link.send(toBytes("hello"), {}); });
    ASSERT_TRUE(waitFor([&] { return host->receivedSize() == upstream.size() && client->receivedSize() == 5; }));
    EXPECT_EQ(host->received(), upstream);
    EXPECT_EQ(client->received(), toBytes("hello"));

    // The host's last bytes arrive before the end of its stream; cancelling reports failed to the host only.
    host->onQueue([](ByteLink& link) {
        link.send(toBytes("bye"), {});
        link.cancel();
        link.cancel();
    });
    ASSERT_TRUE(waitFor([&] { return client->complete() && host->states().size() == 2; }));
    EXPECT_EQ(client->received(), toBytes("hellobye"));
    EXPECT_FALSE(client->error()) << "an orderly close is no error";
    EXPECT_EQ(client->states(), std::vector{State::ready});
    EXPECT_EQ(host->states(), (std::vector{State::ready, State::failed}));
    EXPECT_FALSE(client->offQueue() || host->offQueue());
}

TEST(NWByteLink, SendsMadeWhileItDialsGoOutOnceConnectedAndInOrder) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    auto client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                              std::make_shared<SerialQueue>("test.client"));
    const Bytes large = pattern(3 << 20);
    std::atomic<int> completed = 0;
    // Started and sent to in one turn of its queue, before the socket's thread has even begun to dial.
    client->queue->post([&] {
        client->start();
        client->link->send(toBytes("first"), [&] { ++completed; });
        client->link->send(large, [&] { ++completed; });
    });
    ASSERT_TRUE(waitFor([&] { return server.hasPendingConnections(); }));
    QTcpSocket* reader = server.nextPendingConnection();
    QByteArray read;
    ASSERT_TRUE(waitFor([&] {
        read += reader->readAll();
        return std::size_t(read.size()) == 5 + large.size();
    }, 20000));
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 5), toBytes("first"));
    EXPECT_EQ(Bytes(read.begin() + 5, read.end()), large);
    EXPECT_TRUE(waitFor([&] { return completed.load() == 2; }));
}

// A dialled link whose peer reads only when told to: the kernel's buffers fill and hold the sender back.
class NWByteLinkToASlowReader : public ::testing::Test {
protected:
    void SetUp() override {
        server.listen(QHostAddress::LocalHost, 0);
        client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                             std::make_shared<SerialQueue>("test.client"));
        client->start();
        ASSERT_TRUE(waitFor([&] { return server.hasPendingConnections() && client->states().size() == 1; }));
        reader = server.nextPendingConnection();
        reader->setReadBufferSize(4096);  // Qt stops reading from the kernel
    }

    QTcpServer server;
    std::shared_ptr<LinkProbe> client;
    QTcpSocket* reader = nullptr;
};

TEST_F(NWByteLinkToASlowReader, CompletesASendOnlyOnceItsBytesAreWrittenToTheSocket) {
    std::atomic<int> small = 0, large = 0;
    const std::size_t largeSize = ByteLink::maxUnsent - (1 << 20);  // far more than loopback's socket buffers hold
    client->onQueue([&](ByteLink& link) {
        link.send(toBytes("first"), [&] { ++small; });
        link.send(pattern(largeSize), [&] { ++large; });
    });
    ASSERT_TRUE(waitFor([&] { return small.load() == 1; }));
    // Give the writes time to stall against the full buffers: the large send must still be pending.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(large.load(), 0);

    std::size_t read = 0;
    ASSERT_TRUE(waitFor([&] {
        read += std::size_t(reader->readAll().size());
        return large.load() == 1;
    }, 20000));
    EXPECT_GT(read, largeSize - (16 << 20)) << "completed while most bytes were still unread";
}

TEST_F(NWByteLinkToASlowReader, FailsWhenItsPeerStopsReadingOnceMoreThanItsCapWaitsUnsentAndLetsTheBytesGo) {
    // Frames go out one at a time, each once the last was taken; the kernel's buffers fill, then the link's.
    const Bytes frame = pattern(1 << 20);
    std::atomic<std::size_t> sent = 0, largest = 0, completed = 0;
    const std::size_t most = 4 * ByteLink::maxUnsent / frame.size();
    ASSERT_TRUE(waitFor([&] {
        if (client->states().size() == 2) return true;
        if (sent.load() == most) return false;
        std::atomic<bool> taken = false;
        client->onQueue([&](ByteLink& link) {
            largest = std::max(largest.load(), link.unsent());
            link.send(frame, [&] { ++completed; });
            ++sent;
            taken = true;
        });
        return waitFor([&] { return taken.load(); }) && false;
    }, 30000)) << "still up after " << sent.load() << " MiB";
    EXPECT_EQ(client->states(), (std::vector{State::ready, State::failed}));
    EXPECT_LE(largest.load(), ByteLink::maxUnsent);
    EXPECT_GT(sent.load() * frame.size(), ByteLink::maxUnsent) << "gave up before the cap";
    EXPECT_EQ(client->link->unsent(), 0u);
    ASSERT_TRUE(waitFor([&] { return client->complete(); }));
    EXPECT_EQ(client->error(), std::string(ByteLink::stalledText));
    EXPECT_TRUE(waitFor([&] { return completed.load() == sent.load(); })) << "every send completes, given up or not";
    EXPECT_TRUE(waitFor([&] {
        reader->readAll();
        return reader->state() == QAbstractSocket::UnconnectedState;
    })) << "the connection was not closed";
}

TEST(NWByteLink, ReadsOnlyABoundedAmountAheadOfItsReceivesAndResumesAsTheyCatchUp) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    auto queue = std::make_shared<SerialQueue>("test.client");
    auto link = NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr);
    std::atomic<bool> ready = false;
    link->start(queue, [&](ByteLinkState state) { ready = state == ByteLinkState::ready; });
    ASSERT_TRUE(waitFor([&] { return server.hasPendingConnections() && ready.load(); }));
    QTcpSocket* writer = server.nextPendingConnection();

    // Nobody receives yet: the link must leave most of a large stream to TCP instead of buffering it.
    const Bytes stream = pattern(32 << 20);
    writer->write(reinterpret_cast<const char*>(stream.data()), qint64(stream.size()));
    waitFor([&] {
        writer->flush();
        return false;
    }, 300);
    EXPECT_GT(writer->bytesToWrite(), qint64(16 << 20)) << "the link read far ahead of its receives";

    std::mutex mutex;
    Bytes received;
    std::size_t largest = 0;
    std::function<void()> receiveNext = [&] {
        link->receive([&](std::optional<Bytes> bytes, bool, std::optional<std::string>) {
            std::lock_guard lock(mutex);
            largest = std::max(largest, bytes ? bytes->size() : 0);
            if (bytes) append(received, *bytes);
            if (received.size() < stream.size()) receiveNext();
        });
    };
    queue->post(receiveNext);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return received.size() == stream.size();
    }));
    EXPECT_EQ(received, stream);
    EXPECT_LE(largest, NWByteLink::maxReceive);
    queue->post([&] { link->cancel(); });
    ASSERT_TRUE(waitFor([&] { return writer->state() == QAbstractSocket::UnconnectedState; }));
}

// The path's reading comes from the kernel, asked from another thread: none before the link runs; after a
// transfer the round trip, its lowest and the rate the peer took; with nothing left on the path, no queueing.
TEST(NWByteLink, ReadsItsPathFromTheKernelForAnyThread) {
    DescriptorServer server;
    auto client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                              std::make_shared<SerialQueue>("test.client"));
    EXPECT_FALSE(client->link->timing()) << "not started";
    client->start();
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
    auto host = std::make_shared<LinkProbe>(NWByteLink::accepted(server.descriptors[0]),
                                            std::make_shared<SerialQueue>("test.host"));
    host->start();
    const Bytes bytes = pattern(4 << 20);
    client->onQueue([&](ByteLink& link) { link.send(bytes, {}); });
    ASSERT_TRUE(waitFor([&] { return host->receivedSize() == bytes.size(); }));

    // The rate is what the peer acknowledged over a quarter second at least: asked until one has passed.
    std::optional<LinkTiming> timing;
    ASSERT_TRUE(waitFor([&] {
        timing = client->link->timing();
        return timing && client->link->unsent() == 0 && timing->deliveryRate > 0;
    })) << "the peer took 4 MiB";
    EXPECT_GT(timing->minRoundTrip, 0);
    EXPECT_EQ(timing->roundTrip, timing->minRoundTrip) << "a path with nothing on it reads as no queueing";
    EXPECT_EQ(timing->queueDelay(), 0);
}

TEST(NWByteLink, ReportsFailureForARefusedDialAndAbandonedSendsStillComplete) {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    auto client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", port, nullptr),
                                              std::make_shared<SerialQueue>("test.client"));
    std::atomic<bool> completed = false;
    client->start();
    client->onQueue([&](ByteLink& link) { link.send(toBytes("lost"), [&] { completed = true; }); });
    ASSERT_TRUE(waitFor([&] { return !client->states().empty() && completed.load(); }));
    EXPECT_EQ(client->states(), std::vector{State::failed});
}

TEST(NWByteLink, ReportsViabilityFromItsReachabilitySourceOnItsQueue) {
    DescriptorServer server;
    auto reachability = std::make_shared<ManualReachability>();
    auto client = std::make_shared<LinkProbe>(NWByteLink::dial("127.0.0.1", server.serverPort(), reachability),
                                              std::make_shared<SerialQueue>("test.client"));
    client->start(true);
    ASSERT_TRUE(waitFor([&] { return client->states().size() == 1; }));
    reachability->set(false);
    reachability->set(true);
    ASSERT_TRUE(waitFor([&] { return client->viability().size() == 2; }));
    EXPECT_EQ(client->viability(), (std::vector{false, true}));
    EXPECT_FALSE(client->offQueue());

    client->onQueue([](ByteLink& link) { link.cancel(); });
    ASSERT_TRUE(waitFor([&] { return client->states().size() == 2; }));
    reachability->set(false);
    waitFor([] { return false; }, 50);
    EXPECT_EQ(client->viability().size(), 2u) << "nothing is reported after cancel";
    for (qintptr d : server.descriptors) ::close(int(d));
}

TEST(NWByteLink, AcceptedDescriptorIsClosedWhenTheLinkIsNeverStarted) {
    DescriptorServer server;
    QTcpSocket dialler;
    dialler.connectToHost("127.0.0.1", server.serverPort());
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
    const int descriptor = int(server.descriptors[0]);
    NWByteLink::accepted(descriptor).reset();
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    ASSERT_TRUE(waitFor([&] { return dialler.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(NWByteLink, ALinkNeverStartedAnswersEveryCallAndEndsItsReceiveWithAnError) {
    auto link = NWByteLink::dial("127.0.0.1", 9, nullptr);
    int receives = 0, sends = 0;
    link->receive([&](std::optional<Bytes> bytes, bool isComplete, std::optional<std::string> error) {
        ++receives;
        EXPECT_FALSE(bytes);
        EXPECT_TRUE(isComplete);
        EXPECT_TRUE(error);
    });
    link->send(toBytes("nowhere"), [&] { ++sends; });
    link->cancel();
    EXPECT_EQ(receives, 1);
    EXPECT_EQ(sends, 1);
}

namespace {

// Threads of this process whose name starts with `prefix` (Qt names a queue's thread after its label).
int threadsNamed(const std::string& prefix) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.rfind(prefix, 0) == 0;
    }
    return count;
}

}  // namespace

// Before: every accepted socket made a thread of its own at start, so idle strangers cost a thread each.
TEST(NWByteLink, AcceptedLinksShareOneSocketThreadUntilTheySettleAndKeepTheirBytesInOrderAcrossTheMove) {
    const int before = threadsNamed("farlink.socket");
    DescriptorServer server;
    constexpr int links = 24;
    std::vector<std::unique_ptr<QTcpSocket>> diallers;
    for (int i = 0; i < links; ++i) {
        diallers.push_back(std::make_unique<QTcpSocket>());
        diallers.back()->connectToHost("127.0.0.1", server.serverPort());
    }
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == links; }));
    std::vector<std::shared_ptr<LinkProbe>> hosts;
    for (qintptr descriptor : server.descriptors) {
        hosts.push_back(std::make_shared<LinkProbe>(NWByteLink::accepted(descriptor),
                                                    std::make_shared<SerialQueue>("test.host")));
        hosts.back()->start();
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(hosts.begin(), hosts.end(), [](const auto& host) { return host->states().size() == 1; });
    }));
    EXPECT_LE(threadsNamed("farlink.socket"), before + 1) << "one thread serves every socket not yet settled";

    // One settles halfway through a stream in both directions: nothing is lost, repeated or reordered.
    const Bytes upstream = pattern(600'000), downstream = pattern(400'000);
    auto& dialler = *diallers[0];
    std::size_t sentUp = 0;
    const auto sendUp = [&](std::size_t until) {
        for (; sentUp < until; sentUp += 10'000)
            dialler.write(reinterpret_cast<const char*>(upstream.data() + sentUp), 10'000);
    };
    QByteArray receivedDown;
    QObject::connect(&dialler, &QTcpSocket::readyRead, [&] { receivedDown += dialler.readAll(); });
    sendUp(300'000);
    hosts[0]->onQueue([&](ByteLink& link) {
        link.send(Bytes(downstream.begin(), downstream.begin() + 200'000), {});
        link.settle();
        link.send(Bytes(downstream.begin() + 200'000, downstream.end()), {});
    });
    sendUp(upstream.size());
    ASSERT_TRUE(waitFor([&] {
        return hosts[0]->receivedSize() == upstream.size() && std::size_t(receivedDown.size()) == downstream.size();
    }));
    EXPECT_EQ(hosts[0]->received(), upstream);
    EXPECT_EQ(Bytes(receivedDown.begin(), receivedDown.end()), downstream);
    EXPECT_FALSE(hosts[0]->offQueue());
    EXPECT_LE(threadsNamed("farlink.socket"), before + 2) << "the settled socket has a thread of its own";
    EXPECT_GE(threadsNamed("farlink.socket"), 2);

    // Links let go of on either kind of thread close their sockets.
    hosts.clear();
    for (auto& dialler : diallers)
        ASSERT_TRUE(waitFor([&] { return dialler->state() == QAbstractSocket::UnconnectedState; }));
}
