#include "Dunmere/host/DynamicDNS.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "support/HttpsResponder.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

using dunmere::DynamicDNS;
using Status = DynamicDNS::Status;
using testsupport::HttpsResponder;
using testsupport::waitFor;

const QString token = QStringLiteral("7c0ffee5-1dea-4b0b-a5e1-5ec2e7f00d42");

// Every line Qt logs while a test runs, to be searched for the token.
QStringList* loggedLines = nullptr;
void recordLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (loggedLines) loggedLines->append(message);
}

// Whether a network access manager's HTTP thread still runs. It ends a moment after its manager is destroyed;
// a process that exits before then loses that thread's OpenSSL state, which the leak checker reports.
bool networkThreadRuns() {
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess")) return true;
    }
    return false;
}

TEST(DynamicDNSStatusTest, Texts) {
    EXPECT_EQ(Status::ok("198.51.100.4").text(), "Hostname points at 198.51.100.4");
    EXPECT_EQ(Status::failed(DynamicDNS::rejected).text(), "Dynamic DNS failed: DuckDNS rejected the domain or token");
    EXPECT_EQ(Status::off().text(), "Dynamic DNS off");
    EXPECT_EQ(Status::updating().text(), QString::fromUtf8("Updating hostname\u2026"));
}

TEST(DynamicDNSAnswerTest, JudgedByItsLines) {
    const std::vector<std::pair<QByteArray, Status>> cases = {
        {"OK\n198.51.100.4", Status::ok("198.51.100.4")},
        {"OK", Status::ok("updated")},
        {"OK\r\n198.51.100.4\r\nUPDATED\r\n", Status::ok("198.51.100.4")},
        {"\n\r\n\nOK\n\n203.0.113.9", Status::ok("203.0.113.9")},
        {"OK\x0b" "1.2.3.4", Status::ok("1.2.3.4")},
        {"OK\xe2\x80\xa8" "1.2.3.4", Status::ok("1.2.3.4")},  // U+2028
        {"OK\xc2\x85" "1.2.3.4", Status::ok("1.2.3.4")},      // U+0085
        {"KO", Status::failed(DynamicDNS::rejected)},
        {"ok\n1.2.3.4", Status::failed(DynamicDNS::rejected)},
        {" OK", Status::failed(DynamicDNS::rejected)},
        {"", Status::failed(DynamicDNS::rejected)},
        {"OK\n\xff", Status::failed(DynamicDNS::rejected)},  // not UTF-8: read as empty
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(DynamicDNS::judge(body), expected) << body.toStdString();
}

class DynamicDNSTest : public ::testing::Test {
protected:
    void SetUp() override {
        loggedLines = &logged;
        previousHandler = qInstallMessageHandler(recordLog);
    }
    // Whatever happened, the token reached no status and no log line.
    void TearDown() override {
        EXPECT_TRUE(waitFor([] { return !networkThreadRuns(); }));
        qInstallMessageHandler(previousHandler);
        loggedLines = nullptr;
        for (const auto& status : statuses) EXPECT_FALSE(status.text().contains(token)) << status.text().toStdString();
        for (const auto& line : logged) EXPECT_FALSE(line.contains(token)) << line.toStdString();
    }

    std::unique_ptr<DynamicDNS> makeUpdater(const QString& endpoint, QList<QSslCertificate> trusted) {
        auto updater = std::make_unique<DynamicDNS>(
            DynamicDNS::Environment{queue, endpoint, QStringLiteral(".duckdns.org"), std::move(trusted)});
        updater->onStatus = [this](const Status& status) { statuses.push_back(status); };
        return updater;
    }
    std::unique_ptr<DynamicDNS> makeUpdater() { return makeUpdater(responder.endpoint(), {responder.certificate()}); }
    bool settle(const std::function<bool()>& predicate) {
        return waitFor([&] {
            queue->runPending();
            return predicate();
        });
    }
    QByteArray expectedRequestLine(const QByteArray& domain = "myhome") const {
        return "GET /update?domains=" + domain + "&token=" + token.toLatin1() + "&ip=&verbose=true HTTP/1.1";
    }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    HttpsResponder responder;
    std::vector<Status> statuses;
    QStringList logged;
    QtMessageHandler previousHandler = nullptr;
};

TEST_F(DynamicDNSTest, ConfigureCleansTheDomainAndToken) {
    struct Case {
        QString domain;
        QString token;
        std::optional<QString> storedDomain;
    };
    const std::vector<Case> cases = {
        {"  myhome.duckdns.org\t", token, "myhome"},
        {"MyHome", token, "myhome"},
        {"MYHOME.DUCKDNS.ORG", token, "myhome.duckdns.org"},  // the suffix is removed only as typed in lower case
        {QString::fromUtf8("\u00a0myhome\u3000"), QString::fromUtf8("\u2003") + token, "myhome"},
        {"myhome\n", token, "myhome\n"},  // line breaks are not trimmed
        {".duckdns.org", token, std::nullopt},
        {"myhome", " \t ", std::nullopt},
        {"", token, std::nullopt},
    };
    auto updater = makeUpdater();
    for (const auto& c : cases) {
        updater->configure(c.domain, c.token);
        EXPECT_EQ(updater->domain(), c.storedDomain) << c.domain.toStdString();
        EXPECT_EQ(updater->hostname(), c.storedDomain ? std::optional(*c.storedDomain + ".duckdns.org") : std::nullopt);
    }
    // Configuring reports nothing and starts nothing.
    queue->runPending();
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(DynamicDNSTest, OneRequestReportsWhatTheAnswerSays) {
    struct Case {
        int status;
        QByteArray body;
        Status expected;
    };
    const std::vector<Case> cases = {
        {200, "OK\n198.51.100.4", Status::ok("198.51.100.4")},
        {200, "OK", Status::ok("updated")},
        {200, "KO", Status::failed(DynamicDNS::rejected)},
        // An HTTP error is an answer like any other: its body decides, not its status.
        {404, "<html><body>KO</body></html>", Status::failed(DynamicDNS::rejected)},
        {500, "", Status::failed(DynamicDNS::rejected)},
        {503, "OK\n198.51.100.7", Status::ok("198.51.100.7")},
    };
    auto updater = makeUpdater();
    updater->configure(" myhome.duckdns.org ", token + "\t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        responder.status = c.status;
        responder.body = c.body;
        statuses.clear();
        responder.requestLines.clear();
        updater->update();
        ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
        EXPECT_EQ(statuses, (std::vector<Status>{Status::updating(), c.expected}));
        ASSERT_EQ(responder.requestLines.size(), 1);
        EXPECT_EQ(responder.requestLines.front(), expectedRequestLine());
    }
}

TEST_F(DynamicDNSTest, TokenIsPercentEncodedInTheQuery) {
    auto updater = makeUpdater();
    updater->configure("myhome", "a+b&c=d%e f");
    updater->update();
    ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
    ASSERT_EQ(responder.requestLines.size(), 1);
    EXPECT_EQ(responder.requestLines.front(),
              "GET /update?domains=myhome&token=a%2Bb%26c%3Dd%25e%20f&ip=&verbose=true HTTP/1.1");
}

TEST_F(DynamicDNSTest, DomainThatIsNoDNSLabelSendsNothing) {
    auto updater = makeUpdater();
    for (const QString& domain : {QString("MYHOME.DUCKDNS.ORG"), QString("a,b"), QString("my_home"), QString(64, 'a'),
                                  QString("myhome\n"), QString::fromUtf8("m\u00fcnchen")}) {
        statuses.clear();
        updater->configure(domain, token);
        ASSERT_TRUE(updater->isConfigured()) << domain.toStdString();
        updater->update();
        queue->runPending();
        EXPECT_EQ(statuses, (std::vector<Status>{Status::updating(), Status::failed("bad hostname")}))
            << domain.toStdString();
    }
    EXPECT_TRUE(DynamicDNS::isDNSLabel(QString(63, 'a')));
    EXPECT_TRUE(DynamicDNS::isDNSLabel("my-home-2"));
    // Let any request that would have gone out arrive.
    waitFor([] { return false; }, 200);
    EXPECT_TRUE(responder.requestLines.empty());
}

TEST_F(DynamicDNSTest, UnconfiguredReportsOffAtOnce) {
    auto updater = makeUpdater();
    updater->start();
    ASSERT_EQ(statuses.size(), 1u);
    updater->update();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses, (std::vector<Status>{Status::off(), Status::off()}));
    EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(DynamicDNSTest, StartedTwiceUpdatesEveryFiveMinutesOnOneTimer) {
    auto updater = makeUpdater();
    updater->configure("myhome", token);
    updater->start();
    ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
    queue->advance(100);
    updater->start();
    ASSERT_TRUE(settle([&] { return statuses.size() == 4; }));
    EXPECT_EQ(responder.requestLines.size(), 2);

    // The first start's timer is gone: nothing at 300 s, one update at 400 s, the next at 700 s.
    queue->advance(DynamicDNS::updateInterval - 100);
    waitFor([] { return false; }, 200);
    queue->runPending();
    EXPECT_EQ(statuses.size(), 4u);
    queue->advance(100);
    ASSERT_TRUE(settle([&] { return statuses.size() == 6; }));
    queue->advance(DynamicDNS::updateInterval);
    ASSERT_TRUE(settle([&] { return statuses.size() == 8; }));
    waitFor([] { return false; }, 200);
    queue->runPending();
    EXPECT_EQ(statuses.size(), 8u);
    EXPECT_EQ(responder.requestLines.size(), 4);
    EXPECT_EQ(statuses.back(), Status::ok("updated"));
}

TEST_F(DynamicDNSTest, RequestInFlightNeverReportsAfterStopOrReconfigure) {
    for (const bool reconfigure : {false, true}) {
        SCOPED_TRACE(reconfigure ? "reconfigured" : "stopped");
        responder.silent = true;
        responder.requestLines.clear();
        statuses.clear();
        auto updater = makeUpdater();
        updater->configure("myhome", token);
        updater->start();
        ASSERT_TRUE(waitFor([&] { return responder.requestLines.size() == 1; }));
        if (reconfigure) {
            updater->configure("otherhome", token);
        } else {
            updater->stop();
            // Off is reported at once, not on the next turn of the queue.
            EXPECT_EQ(statuses, (std::vector<Status>{Status::off()}));
        }
        queue->advance(DynamicDNS::requestTimeout);
        waitFor([] { return false; }, 200);
        queue->runPending();
        EXPECT_EQ(statuses, reconfigure ? std::vector<Status>{} : std::vector<Status>{Status::off()});
        if (!reconfigure) {
            queue->advance(DynamicDNS::updateInterval);
            EXPECT_EQ(responder.requestLines.size(), 1);
        }
    }
}

TEST_F(DynamicDNSTest, TransportFailuresGiveFixedTexts) {
    // A port nothing listens on.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    // A responder whose certificate nobody trusts: verification is on.
    HttpsResponder untrusted;

    struct Case {
        const char* name;
        QString endpoint;
        QList<QSslCertificate> trusted;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"refused", refused, {}, "connection refused"},
        {"untrusted certificate", untrusted.endpoint(), {responder.certificate()}, "secure connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        auto updater = makeUpdater(c.endpoint, c.trusted);
        updater->configure("myhome", token);
        updater->update();
        ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
        EXPECT_EQ(statuses.back(), Status::failed(c.reason));
    }
    EXPECT_TRUE(untrusted.requestLines.empty());
}

TEST_F(DynamicDNSTest, SilentProviderTimesOut) {
    responder.silent = true;
    auto updater = makeUpdater();
    updater->configure("myhome", token);
    updater->update();
    ASSERT_TRUE(settle([&] { return responder.requestLines.size() == 1 && statuses.size() == 1; }));
    queue->advance(DynamicDNS::requestTimeout - 1);
    EXPECT_EQ(statuses.size(), 1u);
    queue->advance(1);
    ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses.back(), Status::failed("the request timed out"));
}

TEST_F(DynamicDNSTest, OversizedAnswerIsReadOnlyInPart) {
    responder.body = "OK\n198.51.100.4\n" + QByteArray(4 * DynamicDNS::maxAnswerBytes, 'x');
    auto updater = makeUpdater();
    updater->configure("myhome", token);
    updater->update();
    ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses.back(), Status::ok("198.51.100.4"));
}

}  // namespace

namespace {

TEST_F(DynamicDNSTest, OwnerMayReleaseTheUpdaterFromItsCallback) {
    auto updater = makeUpdater();
    updater->onStatus = [&](const Status& status) {
        statuses.push_back(status);
        if (status.kind() != Status::Kind::updating) updater.reset();
    };
    updater->configure("myhome", token);
    updater->start();
    ASSERT_TRUE(settle([&] { return statuses.size() == 2; }));
    EXPECT_EQ(updater, nullptr);
    EXPECT_EQ(queue->pendingTimers(), 0u);
}

}  // namespace
