#include "Dunmere/RelayParking.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/link/RelayFixture.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/routes/Relay.h"
#include "support/HttpsResponder.h"
#include "support/RelayStandIn.h"
#include "support/Wait.h"

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace {

using dunmere::RelayParking;
using kelderin::Bytes;
using kelderin::WebSocketByteLink;
using testsupport::RelayStandIn;
using testsupport::waitFor;
namespace Relay = kelderin::Relay;

const Bytes keyA(32, 0xa1);
const Bytes keyB(32, 0xb2);

QString roomOf(const Bytes& key) { return QString::fromStdString(Relay::roomID(key)); }
std::string text(const QUrl& url) { return url.toString().toStdString(); }

// The parking on a manual queue: its timers move only when the test advances the fake clock, while the
// relay's sockets are real and arrive through the Qt event loop.
class Parking : public ::testing::Test {
protected:
    void make(const std::string& base) {
        parking = std::make_unique<RelayParking>(base, [this] { return keys; }, queue, clock);
        parking->onLog = [this](const std::string& line) { logs.push_back(line); };
        parking->onIncoming = [this](std::shared_ptr<kelderin::ByteLink> link) {
            incoming.push_back(std::dynamic_pointer_cast<WebSocketByteLink>(link));
        };
    }
    bool until(const std::function<bool()>& condition) {
        return waitFor([&] {
            queue->runPending();
            return condition();
        });
    }
    int logged(const std::string& line) const { return int(std::count(logs.begin(), logs.end(), line)); }
    std::set<std::string> rooms(std::initializer_list<Bytes> of) const {
        std::set<std::string> result;
        for (const auto& key : of) result.insert(Relay::roomID(key));
        return result;
    }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::vector<Bytes> keys{keyA, keyB};
    std::unique_ptr<RelayParking> parking;
    std::vector<std::string> logs;
    std::vector<std::shared_ptr<WebSocketByteLink>> incoming;
};

TEST_F(Parking, ParksOneSocketPerDeviceAndHandsOverAMacLinkForEveryExactGo) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    make(text(relay.base()));
    parking->start();
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms() == rooms({keyA, keyB}); }));
    EXPECT_EQ(logged(RelayParking::readyText), 2);
    // One refresh timer and one ping timer, however often it was started.
    EXPECT_EQ(queue->pendingTimers(), 2u);
    // The relay prints its side a moment after the socket opened here.
    for (const auto& key : {keyA, keyB}) ASSERT_TRUE(relay.waitForEvent("open " + roomOf(key) + " wait"));
    EXPECT_EQ(relay.count("open " + roomOf(keyA) + " wait"), 1);

    const QString a = roomOf(keyA);
    for (const char* ignored : {"text GO", "text go!", "hex 676f00", "text g", "hex 00676f"})
        ASSERT_TRUE(relay.command("send " + a + " wait " + QString(ignored)));
    ASSERT_TRUE(relay.command("send " + a + " wait text go"));
    ASSERT_TRUE(relay.command("send " + a + " wait hex 676f"));
    ASSERT_TRUE(until([&] { return incoming.size() == 2; }));
    EXPECT_EQ(logged(RelayParking::arrivingText), 2);
    for (const auto& link : incoming)
        EXPECT_EQ(link->url().toString(), relay.base().toString() + "/v1/" + a + "/mac");
    // Still parked after a go: the same socket waits for the next phone.
    EXPECT_EQ(parking->readyRooms(), rooms({keyA, keyB}));
    EXPECT_EQ(relay.count("closed " + a + " wait 1000"), 0);
}

TEST_F(Parking, APhoneJoiningItsRoomMeetsTheMacLinkThroughTheRelay) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.started());
    make(text(relay.base()));
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 2; }));

    QWebSocket phone;
    QByteArray heard;
    QObject::connect(&phone, &QWebSocket::binaryMessageReceived, [&](const QByteArray& m) { heard += m; });
    phone.open(QUrl(relay.base().toString() + "/v1/" + roomOf(keyB) + "/phone"));
    ASSERT_TRUE(until([&] { return incoming.size() == 1; }));
    auto mac = incoming.front();
    mac->start(queue, [](kelderin::ByteLinkState) {});
    ASSERT_TRUE(until([&] { return relay.count("open " + roomOf(keyB) + " mac") == 1; }));
    mac->send(kelderin::asBytes(std::string_view("hello phone")), [] {});
    ASSERT_TRUE(until([&] { return heard == "hello phone"; }));
}

TEST_F(Parking, AFloodOfGoIsCutToFivePerRoomInTenSecondsWithOneLogLine) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.started());
    keys = {keyA};
    make(text(relay.base()));
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 1; }));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(relay.command("send * wait text go"));
    ASSERT_TRUE(until([&] { return logged(RelayParking::floodText) == 1; }));
    EXPECT_EQ(incoming.size(), 5u);
    EXPECT_EQ(logged(RelayParking::arrivingText), 5);

    clock.advance(RelayParking::arrivalWindow);
    ASSERT_TRUE(relay.command("send * wait text go"));
    ASSERT_TRUE(until([&] { return incoming.size() == 6; }));
}

TEST_F(Parking, ARelayRestartReparksEveryRoomAndAnUnchangedFailureIsLoggedOnce) {
    auto relay = std::make_unique<RelayStandIn>();
    ASSERT_TRUE(relay->started());
    const quint16 port = relay->port();
    make(text(relay->base()));
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 2; }));

    relay.reset();
    ASSERT_TRUE(until([&] { return logged(RelayParking::closedText) == 2; }));
    EXPECT_TRUE(parking->parkedRooms().empty());
    // The relay is down: every 2 s each room tries again, and says so once per distinct reason.
    for (int attempt = 0; attempt < 3; ++attempt) {
        queue->advance(RelayParking::reparkDelay);
        ASSERT_TRUE(until([&] { return parking->parkedRooms().empty(); }));
    }
    const auto unreachable = std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
        return line.starts_with(RelayParking::unreachableText);
    });
    EXPECT_EQ(unreachable, 2);

    RelayStandIn again({.port = port});
    ASSERT_TRUE(again.started()) << again.errors().toStdString();
    queue->advance(RelayParking::reparkDelay);
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 2; }));
    EXPECT_EQ(logged(RelayParking::readyText), 4);
}

TEST_F(Parking, ARemovedDeviceLosesItsSocketAndIsNotReparked) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.started());
    make(text(relay.base()));
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 2; }));

    // Removed, then its socket fails before the next refresh: not parked again.
    keys = {keyA};
    ASSERT_TRUE(relay.command("close " + roomOf(keyB) + " wait 1011"));
    ASSERT_TRUE(until([&] { return parking->parkedRooms() == rooms({keyA}); }));
    queue->advance(RelayParking::reparkDelay);
    ASSERT_TRUE(until([&] { return parking->parkedRooms() == rooms({keyA}); }));
    EXPECT_EQ(relay.count("open " + roomOf(keyB) + " wait"), 1);

    // Removed while parked: the next refresh closes it with 1000; a new device is parked by it.
    keys = {keyB};
    queue->advance(RelayParking::refreshInterval);
    ASSERT_TRUE(relay.waitForEvent("closed " + roomOf(keyA) + " wait 1000"));
    ASSERT_TRUE(until([&] { return parking->readyRooms() == rooms({keyB}); }));
}

TEST_F(Parking, StopClosesEverySocketWith1000AndLogsOnlyWhenRunning) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.started());
    make(text(relay.base()));
    parking->stop();
    EXPECT_TRUE(logs.empty());
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 2; }));
    parking->stop();
    parking->stop();
    EXPECT_EQ(logged(RelayParking::offText), 1);
    EXPECT_EQ(queue->pendingTimers(), 0u);
    ASSERT_TRUE(relay.waitForEvent("closed " + roomOf(keyA) + " wait 1000"));
    ASSERT_TRUE(relay.waitForEvent("closed " + roomOf(keyB) + " wait 1000"));
    // A stopped parking does not come back by itself.
    queue->advance(RelayParking::refreshInterval);
    queue->runPending();
    EXPECT_TRUE(parking->parkedRooms().empty());
}

TEST_F(Parking, ASocketThatStopsAnsweringPingsIsReplaced) {
    testsupport::SilentWebSocketServer silent;
    QUrl base = silent.url();
    base.setPath({});
    keys = {keyA};
    make(text(base));
    parking->start();
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 1; }));
    queue->advance(RelayParking::pingInterval);
    queue->advance(WebSocketByteLink::pingDeadline);
    ASSERT_TRUE(until([&] { return logged(RelayParking::silentText) == 1; }));
    EXPECT_TRUE(parking->readyRooms().empty());
    queue->advance(RelayParking::reparkDelay);
    ASSERT_TRUE(until([&] { return parking->readyRooms().size() == 1; }));
    EXPECT_EQ(logged(RelayParking::readyText), 2);
}

TEST_F(Parking, NoBaseURLParksNothing) {
    for (const char* base : {"", "ws://relay.example.net", "http://127.0.0.1:1"}) {
        make(base);
        parking->start();
        queue->runPending();
        EXPECT_FALSE(parking->baseIsSetUp()) << base;
        EXPECT_TRUE(parking->parkedRooms().empty()) << base;
        parking->stop();
    }
}

TEST_F(Parking, ParksOverTlsOnlyWithACertificateTheHostTrusts) {
    const auto identity = testsupport::SelfSignedCertificate::make();
    QTemporaryDir folder;
    QFile certificate(folder.filePath("relay.pem")), key(folder.filePath("relay.key"));
    ASSERT_TRUE(certificate.open(QIODevice::WriteOnly) && key.open(QIODevice::WriteOnly));
    certificate.write(identity.certificate.toPem());
    key.write(identity.key.toPem());
    certificate.close();
    key.close();
    RelayStandIn relay({.certificate = certificate.fileName(), .key = key.fileName()});
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    ASSERT_EQ(relay.base().scheme(), "wss");
    keys = {keyA};

    make(text(relay.base()));
    parking->start();
    ASSERT_TRUE(until([&] { return !logs.empty(); }));
    EXPECT_TRUE(logs.front().starts_with(RelayParking::unreachableText)) << logs.front();
    parking->stop();

    const auto saved = QSslConfiguration::defaultConfiguration();
    auto trusting = saved;
    trusting.addCaCertificate(identity.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    logs.clear();
    parking->start();
    const bool ready = until([&] { return parking->readyRooms().size() == 1; });
    QSslConfiguration::setDefaultConfiguration(saved);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(relay.command("send * wait text go"));
    ASSERT_TRUE(until([&] { return incoming.size() == 1; }));
    EXPECT_EQ(incoming.front()->url().scheme(), "wss");
}

}  // namespace
