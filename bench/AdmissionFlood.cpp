// How often the owner's phone is admitted while strangers flood the home network's port, at the rates a test
// on a loaded machine cannot keep up: strangers finishing the open handshake from 253 addresses, and idle
// neighbours from the owner's own IPv6 /64 while the phone's bytes arrive 25 ms late. Each figure is shown
// beside the same run without a flood. Runs in a network namespace of its own (it needs root), where
// fd00:1::/64 is local so each neighbour is a real source.
#include "Dunmere/HostService.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "support/HostAdmissionRig.h"
#include "support/Identity.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>

namespace {

using testsupport::OwnerPhone;

std::map<std::string, double> results;  // percent of the owner's tries admitted

bool spinUntil(const std::function<bool()>& done, int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Host {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    kelderin::SystemClock clock;
    std::unique_ptr<dunmere::HostService> service;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    Host() {
        dunmere::HostEnvironment env = fakes.environment();
        env.mainQueue = kelderin::Queue::sharedMain();
        env.peerQueue = nullptr;
        env.clock = &clock;
        service = std::make_unique<dunmere::HostService>(env);
        service->trust().add(kelderin::TrustedDevice(owner.publicKey(), "Pixel", kelderin::Date::now(clock),
                                                     kelderin::Bytes(32, 0x5a)));
        service->start();
        testsupport::require(service->localPort().has_value(), "local port");
    }
    quint16 port() const { return *service->localPort(); }

    // One try of the owner's phone, through `path` when given; whether it was authorized.
    bool ownerTry(testsupport::SlowPath* path) {
        OwnerPhone phone(owner, "127.0.0.1", path ? path->port() : port(), std::nullopt, clock);
        spinUntil([&] { return phone.authorized || phone.ended; }, 10000);
        const bool authorized = phone.authorized;
        phone.connection->close("done");
        spinUntil([&] { return !service->authorized() && !service->peer(); }, 10000);
        return authorized;
    }
};

// Calls `arrive` `rate` times a second, spread evenly, while it lives.
class Pacer {
public:
    Pacer(int rate, std::function<void()> arrive) : arrive_(std::move(arrive)) {
        if (rate <= 0) return;
        start_ = std::chrono::steady_clock::now();
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this, rate] {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            while (made_ < elapsed * rate) {
                arrive_();
                ++made_;
            }
        });
        timer_.start(1);
    }
    long made() const { return made_; }

private:
    std::function<void()> arrive_;
    QTimer timer_;
    std::chrono::steady_clock::time_point start_;
    long made_ = 0;
};

constexpr int tries = 40;
// The owner's phone redials about three times a second.
constexpr int redialMs = 330;

void ownerTries(benchmark::State& state, Host& host, testsupport::SlowPath* path, const Pacer& pacer,
                const std::string& name, const long* answered = nullptr) {
    host.ownerTry(nullptr);  // the phone has been here before
    int admitted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < tries; ++i) {
        const auto due = start + std::chrono::milliseconds(redialMs * i);
        spinUntil([&] { return std::chrono::steady_clock::now() >= due; }, redialMs * 2);
        admitted += host.ownerTry(path);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["owner_admitted_%"] = 100.0 * admitted / tries;
    state.counters["arrivals_per_s"] = pacer.made() / seconds;
    // Strangers whose handshake the host completed (the rest the home network's arrival rate refused).
    if (answered) state.counters["handshakes_per_s"] = *answered / seconds;
    results[name] = 100.0 * admitted / tries;
}

// Strangers from 127.0.1.1–253 that finish the open handshake and hang up, at state.range(0) a second.
void StrangerHandshakes(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        const QByteArray hello = testsupport::strangerHello(testsupport::newIdentity());
        std::deque<std::unique_ptr<QTcpSocket>> strangers;
        int next = 0;
        long answered = 0;
        Pacer pacer(int(state.range(0)), [&] {
            auto socket = testsupport::connectFrom(QHostAddress(QString("127.0.1.%1").arg(1 + next++ % 253)),
                                                   QHostAddress::LocalHost, host.port());
            QTcpSocket* raw = socket.get();
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, &answered] {
                ++answered;
                raw->abort();
            });
            raw->write(hello);
            strangers.push_back(std::move(socket));
            // Hung up once answered, or given up after a second (the host refused it): 350 a second in flight.
            while (strangers.size() > 400) strangers.pop_front();
        });
        ownerTries(state, host, nullptr, pacer, "handshakes " + std::to_string(state.range(0)) + "/s", &answered);
    }
}

// Idle neighbours from random addresses of the owner's /64 at state.range(0) a second, each held open until
// the host lets go of it; the phone (fd00:1::1) reaches the host 25 ms late each way.
void SameSlash64Neighbours(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        testsupport::SlowPath path(QHostAddress("fd00:1::1"), QHostAddress::LocalHostIPv6, host.port(), 25,
                                   std::nullopt);
        std::mt19937_64 random(7);
        std::deque<std::unique_ptr<QTcpSocket>> neighbours;
        Pacer pacer(int(state.range(0)), [&] {
            const quint64 low = random() | 2;
            Q_IPV6ADDR bytes{};
            bytes.c[0] = 0xfd;
            bytes.c[3] = 0x01;
            for (int i = 0; i < 8; ++i) bytes.c[8 + i] = std::uint8_t(low >> (8 * i));
            neighbours.push_back(testsupport::connectFrom(QHostAddress(bytes), QHostAddress::LocalHostIPv6, host.port()));
            // The host holds an idle arrival 8 s at most; older sockets are only the client's.
            while (neighbours.size() > 300u * 9) neighbours.pop_front();
        });
        ownerTries(state, host, &path, pacer, "/64 neighbours " + std::to_string(state.range(0)) + "/s");
    }
}

}  // namespace

BENCHMARK(StrangerHandshakes)->Arg(0)->Arg(350)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SameSlash64Neighbours)->Arg(0)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    // A namespace of our own before any thread exists, with the owner's /64 local.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return 1;
    }
    if (std::system("ip link set lo up && ip -6 route add local fd00:1::/64 dev lo") != 0) return 1;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\ncores: %d\nowner admitted (target >= 95%% under each flood):\n", QThread::idealThreadCount());
    for (const auto& [name, value] : results) std::printf("  %-24s %6.1f %%\n", name.c_str(), value);
    return 0;
}
