// The host's admission against sources a loopback address cannot stand for: neighbours in one IPv6 /64, and
// whole IPv4 /24s and IPv6 /48s. Runs in a network namespace of its own (tests/CMakeLists.txt) where
// 10.99.0.0/16, 2001:db8::/32 and fd00:1::/64 are local, so every address in them is a real source.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "support/ConnectionFlood.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <unistd.h>

namespace {

using testsupport::OwnerPhone;
using testsupport::waitFor;

const kelderin::Bytes linkKey(32, 0x5a);

struct AdmissionInNamespace : ::testing::Test {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    void SetUp() override {
        host = testsupport::startSocketHost(fakes, owner, linkKey);
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        waitFor([] { return false; }, 300);  // the connections' goodbyes and closes
    }
    // Connects from `from` and reports whether the host took the connection among its arrivals (else it closed
    // it at once); the connection is then dropped again.
    bool taken(const QHostAddress& from, const QHostAddress& to, quint16 port) {
        const auto before = host->arrivals();
        const auto newest = before.empty() ? nullptr : before.back();
        auto socket = testsupport::connectFrom(from, to, port);
        EXPECT_TRUE(waitFor([&] {
            const auto now = host->arrivals();
            return (!now.empty() && now.back() != newest) || socket->state() == QAbstractSocket::UnconnectedState;
        })) << from.toString().toStdString();
        const bool kept = socket->state() != QAbstractSocket::UnconnectedState;
        socket->abort();
        EXPECT_TRUE(waitFor([&] { return host->arrivals().size() < before.size() + 1; }));
        return kept;
    }
};

}  // namespace

// Before: the pool kept four arrivals per /64, dropping the oldest, so neighbours on the same home network
// pushed the owner's phone out while its first bytes were still on their way.
TEST_F(AdmissionInNamespace, NeighboursInTheOwnersSlash64DoNotPushItsPhoneOut) {
    // The phone's bytes reach the host 25 ms late, and only once the neighbours have all arrived.
    testsupport::SlowPath path(QHostAddress("fd00:1::1"), QHostAddress::LocalHostIPv6, *host->localPort(), 25, 0);
    OwnerPhone phone(owner, "127.0.0.1", path.port(), std::nullopt, fakes.clock);
    ASSERT_TRUE(waitFor([&] { return host->arrivals().size() == 1; }));
    std::vector<std::unique_ptr<QTcpSocket>> neighbours;
    for (int i = 0; i < 12; ++i) {
        neighbours.push_back(testsupport::connectFrom(QHostAddress(QString("fd00:1::%1").arg(0x100 + i, 0, 16)),
                                                      QHostAddress::LocalHostIPv6, *host->localPort()));
    }
    ASSERT_TRUE(waitFor([&] { return host->arrivals().size() == 13 || phone.ended; }));
    path.release();
    ASSERT_TRUE(waitFor([&] { return phone.authorized || phone.ended; }));
    EXPECT_TRUE(phone.authorized);
}

// Before: the remote port counted each IPv4 address and each IPv6 /64 alone, so one subscriber's /48 (65,536
// /64s) or a /24 could send as many arrivals as 65,536 or 256 strangers.
TEST_F(AdmissionInNamespace, ARemoteNetworkSpendsOneAllowanceWhateverItsSourcesAndAnotherIsUntouched) {
    struct Row {
        const char* name;
        QString (*address)(int source);
        QHostAddress elsewhere;  // in another network
        QHostAddress listener;
    };
    const Row rows[] = {
        {"IPv4 /24", [](int source) { return QString("10.99.0.%1").arg(1 + source); }, QHostAddress("10.99.1.1"),
         QHostAddress::LocalHost},
        {"IPv6 /48", [](int source) { return QString("2001:db8:0:%1::1").arg(source, 0, 16); },
         QHostAddress("fd00:1::1"), QHostAddress::LocalHostIPv6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < dunmere::HostService::remoteNetworkLimit; ++i) {
            // Spread over seconds of the test's clock, so the port's overall rate is not what refuses them.
            fakes.clock.advance(0.05);
            ASSERT_TRUE(taken(QHostAddress(row.address(i)), row.listener, host->remotePort())) << i;
        }
        fakes.clock.advance(0.05);
        EXPECT_FALSE(taken(QHostAddress(row.address(200)), row.listener, host->remotePort()));
        EXPECT_TRUE(taken(row.elsewhere, row.listener, host->remotePort()));
        fakes.clock.advance(dunmere::HostService::remoteNetworkWindow);
        EXPECT_TRUE(taken(QHostAddress(row.address(201)), row.listener, host->remotePort()));
    }
}

namespace {

using testsupport::AttackSources;

// An attack on the arrival pool: connections that each begin a first frame and stall (or trickle), one from each
// source, renewed as soon as the host drops them; on the remote port as fast as its rates allow. The owner's
// phone dials the home network's port from ownerFrom; when the remote port is attacked it knocks there from
// ownerAway as well, each time followed by a dial at home.
struct AttackShape {
    const char* name;
    bool remote;
    AttackSources sources;
    int trickleMs;
    const char* ownerFrom;
    const char* ownerAway;
    double admittedShare;  // of the owner's tries on the attacked port, at least
};

void PrintTo(const AttackShape& shape, std::ostream* out) { *out << shape.name; }

struct AttackShapes : AdmissionInNamespace, ::testing::WithParamInterface<AttackShape> {
    // The owner's session on the port, from `from`, from start to end; whether it was authorized.
    bool ownerSession(const char* from, quint16 port, std::optional<kelderin::Bytes> key = std::nullopt) {
        testsupport::SlowPath path(QHostAddress(from), testsupport::loopbackFor(QHostAddress(from)), port, 0,
                                   std::nullopt);
        OwnerPhone phone(owner, "127.0.0.1", path.port(), std::move(key), fakes.clock);
        EXPECT_TRUE(waitFor([&] { return phone.authorized || phone.ended; }));
        const bool authorized = phone.authorized;
        phone.connection->close("done");
        EXPECT_TRUE(waitFor([&] { return !host->authorized() && !host->peer(); }));
        return authorized;
    }
    // Whether the attacked pool is full of arrivals that have begun their first frame.
    bool poolFullOfBegun() const {
        const auto arrivals = host->arrivals();
        return arrivals.size() >= dunmere::HostService::maxArrivals &&
               std::all_of(arrivals.begin(), arrivals.end(), [](const auto& a) { return a->heardFrom(); });
    }
};

}  // namespace

// Before: only an arrival that had sent nothing made room, so connections that each sent a few bytes of a first
// frame held every place, renewed the moment the host dropped them, and the owner's phone was turned away at once
// (2 of 200 dials at home; 1 of 28 knocks from away, and its dials at home too, the two ports sharing one pool).
TEST_P(AttackShapes, TheOwnersPhoneGetsInWhileConnectionsThatBeganAFirstFrameFillThePool) {
    const AttackShape& shape = GetParam();
    const quint16 port = shape.remote ? host->remotePort() : *host->localPort();
    const int threadsBefore = testsupport::threadCount();
    const auto sources = testsupport::attackSources(shape.sources);
    testsupport::FirstFrameAttack attack(sources, port, shape.trickleMs, shape.remote ? 100 : 0);
    ASSERT_TRUE(attack.running());
    int mostThreads = threadsBefore;

    const int tries = 20;
    int admitted = 0, admittedHome = 0;
    for (int i = 0; i < tries; ++i) {
        // The attack is in force: every place is held by a connection that began its first frame. The remote port's
        // rates refill as the host's time passes, a second at a time, while they hold the attack back.
        QElapsedTimer held;
        held.start();
        ASSERT_TRUE(waitFor([&] {
            if (poolFullOfBegun()) return true;
            if (shape.remote && held.elapsed() > 200) {
                fakes.clock.advance(dunmere::HostService::arrivalWindow);
                held.restart();
            }
            return false;
        })) << i << ": " << host->arrivals().size() << " arrivals";
        // Its first bytes are past the grace: nothing protects its connections any more, as after any stall.
        fakes.clock.advance(dunmere::HostService::arrivalGrace);
        mostThreads = std::max(mostThreads, testsupport::threadCount());
        if (shape.remote) {
            admitted += ownerSession(shape.ownerAway, port, linkKey);
            admittedHome += ownerSession(shape.ownerFrom, *host->localPort());
        } else {
            admitted += ownerSession(shape.ownerFrom, port);
        }
    }
    EXPECT_GE(admitted, int(std::ceil(shape.admittedShare * tries))) << "of " << tries;
    if (shape.remote) {
        EXPECT_GE(admittedHome, int(std::ceil(0.95 * tries))) << "of " << tries;
    }
    // The strangers shake hands on one shared thread; the owner's sessions bring a few while they end.
    EXPECT_LE(mostThreads, threadsBefore + 16) << "threads before the attack: " << threadsBefore;
    EXPECT_TRUE(host->listening());
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, AttackShapes,
    ::testing::Values(
        AttackShape{"home 16 addresses x4 stall", false, AttackSources::sixteenAddresses, 0, "10.99.200.1", "", 0.95},
        AttackShape{"home 64 addresses stall", false, AttackSources::addresses, 0, "10.99.200.1", "", 0.95},
        AttackShape{"home 64 of the owner's /64 stall", false, AttackSources::ownersSlash64, 0, "fd00:1::1", "", 0.95},
        AttackShape{"home 16 addresses x4 trickle", false, AttackSources::sixteenAddresses, 200, "10.99.200.1", "",
                    0.8},
        AttackShape{"home 64 addresses trickle", false, AttackSources::addresses, 200, "10.99.200.1", "", 0.8},
        AttackShape{"home 64 of the owner's /64 trickle", false, AttackSources::ownersSlash64, 200, "fd00:1::1", "",
                    0.8},
        AttackShape{"remote 64 addresses in eight /24s stall", true, AttackSources::eightSlash24s, 0, "10.99.200.1",
                    "10.99.100.1", 0.8},
        AttackShape{"remote 64 /64s in eight /48s stall", true, AttackSources::eightSlash48s, 0, "fd00:1::1",
                    "2001:db8:100::1", 0.8}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

namespace {

// The host's own share of this process, read from /proc: threads, open descriptors, resident memory in bytes.
struct Footprint {
    int threads = 0;
    int descriptors = 0;
    long resident = 0;

    static Footprint now() {
        Footprint f;
        f.threads = testsupport::threadCount();
        f.descriptors = int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
        std::ifstream statm("/proc/self/statm");
        long size = 0, pages = 0;
        statm >> size >> pages;
        f.resident = pages * ::sysconf(_SC_PAGESIZE);
        return f;
    }
    void most(const Footprint& other) {
        threads = std::max(threads, other.threads);
        descriptors = std::max(descriptors, other.descriptors);
        resident = std::max(resident, other.resident);
    }
};

// A host whose time is the system's, so that graces pass and what a source cost fades as they would on a desk: the
// floods here run for real seconds. The owner's phone dials the home network's port from the loopback address
// about three times a second, without waiting on this thread for its connection (which the host, on this thread too,
// accepts).
struct AdmissionInRealTime : ::testing::Test {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    kelderin::SystemClock clock;
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();
    const QHostAddress ownerAt{QHostAddress::LocalHost};
    Footprint most;

    static constexpr int redialMs = 330;

    void SetUp() override {
        host = testsupport::startSocketHost(fakes, owner, linkKey, &clock);
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        waitFor([] { return kelderin::SerialQueue::running() == 0; }, 5000);
    }
    // Waits for `done`, keeping the footprint's peak meanwhile.
    bool watchFor(const std::function<bool()>& done, int milliseconds = 10000) {
        return waitFor([&] {
            most.most(Footprint::now());
            return done();
        }, milliseconds);
    }
    // Seconds from each admitted try's dial to its admission.
    std::vector<double> waits;
    // One try of the owner's phone; whether it was authorized. The session is closed again before it returns.
    bool ownerTry() {
        QElapsedTimer dialled;
        dialled.start();
        OwnerPhone phone(owner, ownerAt.toString(), *host->localPort(), std::nullopt, clock);
        watchFor([&] { return phone.authorized || phone.ended; }, 20000);
        const bool authorized = phone.authorized;
        if (authorized) waits.push_back(double(dialled.nsecsElapsed()) / 1e9);
        phone.connection->close("done");
        EXPECT_TRUE(watchFor([&] { return !host->authorized() && !host->peer(); }));
        return authorized;
    }
    // The owner's tries for `seconds`, one every redialMs at most, with `between` called before each; how many
    // were admitted, of how many.
    // The owner redials for `seconds`, and on until it has tried `atLeast` times: a loaded machine slows the tries,
    // and the share is only a measure over enough of them.
    std::pair<int, int> ownerTries(double seconds, int atLeast, const std::function<void()>& between = {}) {
        QElapsedTimer elapsed;
        elapsed.start();
        int admitted = 0, tries = 0;
        while (elapsed.elapsed() < qint64(seconds * 1000) || tries < atLeast) {
            const qint64 due = qint64(tries) * redialMs;
            watchFor([&] { return elapsed.elapsed() >= due; });
            if (between) between();
            admitted += ownerTry();
            ++tries;
        }
        return {admitted, tries};
    }
    double ownerCost() const {
        const Q_IPV6ADDR v6 = ownerAt.toIPv6Address();
        kelderin::SourceLimiter::Address bytes{};
        std::copy(std::begin(v6.c), std::end(v6.c), bytes.begin());
        return host->arrivalCosts(false).tally(bytes, clock.monotonic());
    }
};

// A dial of the owner's phone whose first frame stops after a few bytes, as when the phone leaves the network
// mid-hello. It gives up past the host's grace, unless the host drops it sooner; it charges the owner's address
// when it stalled past the grace.
class LostDial {
public:
    LostDial(const QHostAddress& from, quint16 port) : socket_(std::make_unique<QTcpSocket>()) {
        static const char begin[] = {0, 0, 1, 44, 0x7b, 0x7b, 0x7b, 0x7b, 0x7b, 0x7b};
        socket_->bind(from);
        socket_->connectToHost(QHostAddress::LocalHost, port);
        socket_->write(begin, sizeof begin);  // sent once connected
        started_.start();
    }
    // Whether it is over: dropped by the host, or given up by the phone.
    bool over() {
        if (socket_->state() == QAbstractSocket::UnconnectedState || socket_->bytesAvailable()) return true;
        if (started_.elapsed() < qint64((dunmere::HostService::arrivalGrace + 0.3) * 1000)) return false;
        socket_->abort();
        return true;
    }

private:
    std::unique_ptr<QTcpSocket> socket_;
    QElapsedTimer started_;
};

struct ChargedOwner {
    const char* name;
    bool everyFifteenSeconds;  // else once, before the flood
    int floodPerSecond;
};

void PrintTo(const ChargedOwner& row, std::ostream* out) { *out << row.name; }

struct ChargedOwners : AdmissionInRealTime, ::testing::WithParamInterface<ChargedOwner> {};

}  // namespace

// Before: what a source had cost ranked ahead of protection, and a connection whose handshake had finished stayed in
// the pool until the host's main queue heard of it. So once the owner's address had lost one begun dial, a silent
// flood (never charged) pushed the owner's phone out after its handshake, which charged the address again: 74 % of
// its dials admitted against 128 silent connections a second, 70 % when charged once before. (At 600 a second the
// host of a sanitized build on a loaded machine keeps up with too few of the phone's tries for a share: that figure
// is the benchmark's.)
TEST_P(ChargedOwners, APhoneThatLostADialIsNotPushedOutByASilentFlood) {
    const ChargedOwner& row = GetParam();
    const quint16 port = *host->localPort();
    ASSERT_TRUE(ownerTry());  // the phone has been here before
    if (!row.everyFifteenSeconds) {
        LostDial lost(ownerAt, port);
        ASSERT_TRUE(watchFor([&] { return lost.over(); }));
        // The dial stalled past the grace with nothing else arriving: the address is charged.
        ASSERT_TRUE(watchFor([&] { return ownerCost() > 0; }));
    }
    // 64 addresses, each holding one silent connection renewed at the flood's rate.
    testsupport::Flood flood(port, 0, row.floodPerSecond, 64, 64, 64);
    ASSERT_TRUE(flood.running());
    ASSERT_TRUE(watchFor([&] { return flood.warmedUp(); }));
    ASSERT_TRUE(watchFor([&] { return host->arrivals().size() >= 32; }));

    std::optional<LostDial> lost;
    QElapsedTimer sinceLoss;
    int losses = 0;
    double mostCost = ownerCost();
    const auto [admitted, tries] = ownerTries(30, 60, [&] {
        mostCost = std::max(mostCost, ownerCost());
        if (lost && lost->over()) lost.reset();
        if (!row.everyFifteenSeconds || (sinceLoss.isValid() && sinceLoss.elapsed() < 15000)) return;
        lost.emplace(ownerAt, port);
        sinceLoss.start();
        ++losses;
    });
    flood.stop();
    std::cout << row.name << ": owner admitted " << admitted << " of " << tries << ", lost dials " << losses
              << ", the address's cost at most " << mostCost << ", flood connections " << flood.made() << "\n";
    EXPECT_GE(admitted, int(std::ceil(0.95 * tries))) << "of " << tries;
    EXPECT_TRUE(host->listening());
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ChargedOwners,
    ::testing::Values(ChargedOwner{"charged every 15 s, 128 a second", true, 128},
                      ChargedOwner{"charged once, 128 a second", false, 128}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// Before: a stranger that finished its hello was moved onto a queue of its own, and its socket onto a thread of its
// own, before the host refused its device, so 1,024 strangers that send a hello and wait held 1,169 threads and
// 1,240 descriptors at once, and the host kept 85 MB more than before once they were gone.
TEST_F(AdmissionInRealTime, StrangersThatSendAHelloAndWaitCostNoThreadsAndTheOwnerGetsIn) {
    ASSERT_TRUE(ownerTry());  // the phone has been here before
    watchFor([] { return false; }, 1500);  // its session's threads end
    const Footprint before = Footprint::now();
    most = before;
    std::optional<testsupport::HelloFlood> flood;
    flood.emplace(*host->localPort(), 1024, 64, testsupport::strangerHello(testsupport::newIdentity()));
    ASSERT_TRUE(flood->running());
    ASSERT_TRUE(watchFor([&] { return flood->warmedUp(); }, 60000));
    const auto [admitted, tries] = ownerTries(30, 20);
    flood->stop();
    const long strangers = flood->made();
    flood.reset();
    // Every stranger's connection ends, and what it took comes back.
    EXPECT_TRUE(watchFor([&] { return host->arrivals().empty(); }, 30000));
    EXPECT_TRUE(watchFor([&] { return Footprint::now().descriptors <= before.descriptors + 4; }, 30000));
    const Footprint peak = most;
    watchFor([] { return false; }, 2000);
    const Footprint after = Footprint::now();
    std::cout << "owner admitted " << admitted << " of " << tries << "; strangers' connections " << strangers
              << "; threads " << before.threads << " -> peak " << peak.threads << " -> " << after.threads
              << "; descriptors " << before.descriptors << " -> peak " << peak.descriptors << " -> "
              << after.descriptors << "; resident MB " << before.resident / 1e6 << " -> peak " << peak.resident / 1e6
              << " -> " << after.resident / 1e6 << "\n";
    EXPECT_GE(admitted, int(std::ceil(0.95 * tries))) << "of " << tries;
    EXPECT_GT(strangers, 2 * 1024);  // every place renewed, twice on average
    EXPECT_LE(peak.threads, 100);
    EXPECT_LE(after.threads, before.threads + 4);
    // Resident memory is shown, not held to a bound here: the sanitizers' allocator keeps what was freed.
}

namespace {

struct FinishedHellos {
    const char* name;
    std::optional<int> closeAfterMs;  // none: held until the host ends it
};

void PrintTo(const FinishedHellos& row, std::ostream* out) { *out << row.name; }

struct StrangersFinishingHellos : AdmissionInRealTime, ::testing::WithParamInterface<FinishedHellos> {
    // What a sanitized host on a loaded machine keeps up with, its main thread accepting every one; 2,000 a second,
    // and the host's descriptors and memory, are the benchmark's (a sanitized build's allocator and slower threads
    // say nothing of them).
    static constexpr int hellosPerSecond = 500;
    // The wait below which `share` of the admitted tries were admitted.
    double percentile(double share) {
        if (waits.empty()) return INFINITY;
        std::sort(waits.begin(), waits.end());
        return waits[std::min(waits.size() - 1, std::size_t(share * double(waits.size())))];
    }
};

}  // namespace

// Before: a stranger whose handshake had finished left the arrival pool at once and was refused only when its report
// ran on the main queue; that queue fell behind, the finished strangers piled up there without bound, and the
// owner's own report waited behind them: in this test 15 of 20 dials admitted, p95 23.5 s from dial to admission and
// 3,270 descriptors (held); p95 15.3 s (closed). Now each is turned away on its own thread the moment its handshake
// completes.
TEST_P(StrangersFinishingHellos, TheOwnerGetsInPromptlyWhileStrangersFinishHellosByTheThousand) {
    const FinishedHellos& row = GetParam();
    ASSERT_TRUE(ownerTry());  // the phone has been here before
    waits.clear();
    watchFor([] { return false; }, 1500);  // its session's threads end
    const Footprint before = Footprint::now();
    most = before;
    std::optional<testsupport::PacedHellos> flood;
    flood.emplace(*host->localPort(), hellosPerSecond, 64, testsupport::strangerHello(testsupport::newIdentity()),
                  row.closeAfterMs);
    ASSERT_TRUE(flood->running());
    ASSERT_TRUE(watchFor([&] { return flood->warmedUp(); }));
    // Sixty tries at least, so that the 95th percentile is a share of them and not the slowest one alone: on a loaded
    // machine the sanitized host's main thread now and then falls behind its listener's backlog for a moment.
    const auto [admitted, tries] = ownerTries(30, 60);
    flood->stop();
    const long strangers = flood->made();
    flood.reset();
    EXPECT_TRUE(watchFor([&] { return host->arrivals().empty(); }, 30000));
    const Footprint peak = most;
    const double p95 = percentile(0.95);
    std::cout << row.name << ": owner admitted " << admitted << " of " << tries << ", dial to admission p50 "
              << percentile(0.5) << " s, p95 " << p95 << " s, most " << percentile(1.0) << " s; strangers' hellos "
              << strangers << "; descriptors " << before.descriptors
              << " -> peak " << peak.descriptors << "; threads peak " << peak.threads << "; resident MB "
              << before.resident / 1e6 << " -> peak " << peak.resident / 1e6 << "\n";
    EXPECT_GT(strangers, 30 * hellosPerSecond * 9 / 10) << "the flood was no flood";
    EXPECT_GE(admitted, int(std::ceil(0.95 * tries))) << "of " << tries;
    EXPECT_LE(p95, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, StrangersFinishingHellos,
    ::testing::Values(FinishedHellos{"held after the hello", std::nullopt},
                      FinishedHellos{"closed 20 ms after the hello", 20}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });
