#include "Kelderin/link/WebSocketByteLink.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/link/LinkProbe.h"
#include "Kelderin/link/RelayFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>


using namespace kelderin;
using testsupport::LinkProbe;
using testsupport::waitFor;

namespace {

using State = ByteLinkState;

std::shared_ptr<LinkProbe> startLink(const QUrl& url, const char* label) {
    auto probe = std::make_shared<LinkProbe>(WebSocketByteLink::create(url), std::make_shared<SerialQueue>(label));
    probe->start();
    return probe;
}

WebSocketByteLink& webSocket(ByteLink& link) { return static_cast<WebSocketByteLink&>(link); }

// Two links joined by a relay: chunks of every size up to the limit cross both ways in order,
// and when one side cancels, the other reports failed once with the normal close code.
void exerciseRelay(const QUrl& url) {
    auto a = startLink(url, "test.a");
    auto b = startLink(url, "test.b");
    ASSERT_TRUE(waitFor([&] { return a->states().size() == 1 && b->states().size() == 1; }));
    EXPECT_EQ(a->states(), std::vector{State::ready});
    EXPECT_EQ(b->states(), std::vector{State::ready});

    Bytes upstream;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(131'072), std::size_t(WebSocketByteLink::maxMessageSize)}) {
        Bytes chunk(size, std::uint8_t(size % 251));
        append(upstream, chunk);
        a->onQueue([chunk = std::move(chunk)](ByteLink& link) mutable { link.send(std::move(chunk), {}); });
    }
    b->onQueue([](ByteLink& link) { link.send(toBytes("pong"), {}); });
    ASSERT_TRUE(waitFor([&] { return b->receivedSize() == upstream.size() && a->receivedSize() == 4; }));
    EXPECT_EQ(b->received(), upstream);
    EXPECT_EQ(a->received(), toBytes("pong"));

    a->onQueue([](ByteLink& link) {
        link.cancel();
        link.cancel();
    });
    ASSERT_TRUE(waitFor([&] { return b->states().size() == 2 && b->complete(); }));
    EXPECT_EQ(b->states(), (std::vector{State::ready, State::failed}));
    EXPECT_EQ(webSocket(*b->link).closeReason(), "1000");
    waitFor([] { return false; }, 50);
    EXPECT_EQ(a->states(), std::vector{State::ready}) << "nothing is reported after cancel";
    EXPECT_FALSE(a->offQueue() || b->offQueue());
}

}  // namespace

TEST(WebSocketByteLink, CarriesMessagesThroughAQtRelay) {
    testsupport::RelayFixture relay;
    exerciseRelay(relay.url("room"));
}

TEST(WebSocketByteLink, CarriesMessagesThroughARelayWrittenWithTheWsPackage) {
    testsupport::NodeRelay relay;
    auto url = relay.url("room");
    ASSERT_TRUE(url) << "the node relay did not start (run scripts/deps.sh): " << relay.errors().toStdString();
    exerciseRelay(*url);
}

TEST(WebSocketByteLink, DeliversTextAsItsUtf8BytesAndFailsOnAMessageOverTheLimit) {
    testsupport::RelayFixture relay;
    auto link = startLink(relay.url("solo"), "test.link");
    ASSERT_TRUE(waitFor([&] { return link->states().size() == 1 && relay.sockets().size() == 1; }));
    relay.sockets()[0]->sendTextMessage(QString::fromUtf8("h\xc3\xa9llo"));
    ASSERT_TRUE(waitFor([&] { return link->receivedSize() == 6; }));
    EXPECT_EQ(link->received(), toBytes("h\xc3\xa9llo"));

    relay.sockets()[0]->sendBinaryMessage(QByteArray(int(WebSocketByteLink::maxMessageSize) + 1, 'x'));
    ASSERT_TRUE(waitFor([&] { return link->states().size() == 2 && link->complete(); }));
    EXPECT_EQ(link->states(), (std::vector{State::ready, State::failed}));
    EXPECT_EQ(link->receivedSize(), 6u);
    EXPECT_TRUE(link->error());
}

TEST(WebSocketByteLink, CloseReasonIsTheCodeAndTheReasonTheFarSideGave) {
    testsupport::RelayFixture relay;
    auto link = startLink(relay.url("solo"), "test.link");
    ASSERT_TRUE(waitFor([&] { return link->states().size() == 1 && relay.sockets().size() == 1; }));
    EXPECT_EQ(webSocket(*link->link).closeReason(), std::nullopt);
    relay.sockets()[0]->close(QWebSocketProtocol::CloseCode(4001), "room gone");
    ASSERT_TRUE(waitFor([&] { return link->states().size() == 2 && link->complete(); }));
    EXPECT_EQ(link->states(), (std::vector{State::ready, State::failed}));
    EXPECT_EQ(webSocket(*link->link).closeReason(), "4001 room gone");
}

TEST(WebSocketByteLink, PingSucceedsOnAPongAndFailsAtItsDeadlineWithoutOne) {
    testsupport::RelayFixture relay;
    auto answered = startLink(relay.url("solo"), "test.link");
    ASSERT_TRUE(waitFor([&] { return answered->states().size() == 1; }));
    std::atomic<int> result = -1;
    answered->onQueue([&](ByteLink& link) { webSocket(link).ping([&](bool ok) { result = ok; }); });
    ASSERT_TRUE(waitFor([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 1);

    // A server that never pongs, and a manual queue: the deadline passes without waiting for it.
    testsupport::SilentWebSocketServer silent;
    FakeClock clock;
    auto queue = std::make_shared<ManualQueue>(clock);
    auto link = WebSocketByteLink::create(silent.url());
    std::vector<State> states;
    link->start(queue, [&](State state) { states.push_back(state); });
    ASSERT_TRUE(waitFor([&] {
        queue->runPending();
        return !states.empty();
    }));
    ASSERT_EQ(states, std::vector{State::ready});
    std::vector<bool> pings;
    link->ping([&](bool ok) { pings.push_back(ok); });
    queue->advance(WebSocketByteLink::pingDeadline - 0.01);
    EXPECT_TRUE(pings.empty());
    queue->advance(0.01);
    EXPECT_EQ(pings, std::vector{false});

    // A connection lost without a close frame: the abnormal-closure code, failed once.
    silent.drop();
    ASSERT_TRUE(waitFor([&] {
        queue->runPending();
        return states.size() == 2;
    }));
    EXPECT_EQ(states, (std::vector{State::ready, State::failed}));
    EXPECT_EQ(link->closeReason(), "1006");
}

TEST(WebSocketByteLink, ALinkReleasedWithAReceivePendingNeverCallsIt) {
    testsupport::RelayFixture relay;
    FakeClock clock;
    auto queue = std::make_shared<ManualQueue>(clock);
    auto link = WebSocketByteLink::create(relay.url("solo"));
    bool ready = false, called = false;
    link->start(queue, [&](State state) { ready = state == State::ready; });
    ASSERT_TRUE(waitFor([&] {
        queue->runPending();
        return ready && relay.sockets().size() == 1;
    }));
    link->receive([&](auto...) { called = true; });
    queue->runPending();
    link.reset();
    relay.sockets()[0]->sendBinaryMessage("late");
    relay.sockets()[0]->close();
    waitFor([&] {
        queue->runPending();
        return false;
    }, 100);
    EXPECT_FALSE(called);
}

// A dial that ends before the socket opens fails the link once, at once, and keeps the error's own text as the
// close reason: there was no close frame, so no close code to show.
TEST(WebSocketByteLink, ADialThatFailsBeforeOpeningEndsOnceWithTheErrorsText) {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    auto refused = startLink(QUrl(QString("ws://127.0.0.1:%1/room").arg(refusedPort)), "test.refused");
    ASSERT_TRUE(waitFor([&] { return !refused->states().empty(); }));

    // Servers that answer the upgrade with an HTTP status and keep the connection open.
    testsupport::StatusServer notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    testsupport::StatusServer unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    // And one that speaks no TLS to a wss dial.
    testsupport::StatusServer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    const std::tuple<const char*, testsupport::StatusServer*, QUrl> servers[] = {
        {"404", &notFound, notFound.url()},
        {"503", &unavailable, unavailable.url()},
        {"TLS", &plain, plain.url("wss")},
    };
    std::vector<std::shared_ptr<LinkProbe>> links;
    for (const auto& [name, server, url] : servers) links.push_back(startLink(url, name));
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& [name, server, url] = servers[i];
        ASSERT_TRUE(waitFor([&] { return !links[i]->states().empty(); }, 10000)) << name;
        EXPECT_TRUE(waitFor([&] { return server->connections() == 1 && server->closedByClient() == 1; }, 10000))
            << name << ": the socket is aborted";
    }
    links.push_back(refused);
    waitFor([] { return false; }, 100);
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto& link = *links[i];
        const std::string name = i < std::size(servers) ? std::get<0>(servers[i]) : "refused";
        EXPECT_EQ(link.states(), std::vector{State::failed}) << name << ": once";
        // A receive asked afterwards ends the stream with the error.
        std::atomic<bool> ended = false;
        link.onQueue([&](ByteLink& l) {
            l.receive([&](std::optional<Bytes> bytes, bool isComplete, std::optional<std::string> error) {
                ended = !bytes && isComplete && error;
            });
        });
        EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5000)) << name;
        const auto reason = webSocket(*link.link).closeReason();
        ASSERT_TRUE(reason) << name;
        EXPECT_NE(*reason, "1006") << name;
        EXPECT_FALSE(reason->empty()) << name;
        if (i < 2) {
            EXPECT_NE(reason->find(name), std::string::npos) << name << ": " << *reason;
        }
    }
}
