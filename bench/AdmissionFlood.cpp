// How often the owner's phone is admitted while strangers flood the host's ports, at the rates a test on a loaded
// machine cannot keep up: strangers finishing the open handshake from 253 addresses, or 2,000 hellos a second from 64, idle neighbours from the
// owner's own IPv6 /64 while the phone's bytes arrive 25 ms late, connections that each begin a first frame and
// stall or trickle, filling the arrival pool of either port, silent floods while the owner's address has lost a dial,
// and strangers that send a hello and wait (with the host's threads, descriptors and memory). Each figure is shown beside the same run without an
// attack. Runs in a network namespace of its own (it needs root), where 10.99.0.0/16, 2001:db8::/32 and
// fd00:1::/64 are local so each stranger is a real source.
#include "Dunmere/HostService.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "support/ConnectionFlood.h"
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

namespace {

using testsupport::OwnerPhone;

// The owner's tries admitted, of how many, and the longest time in seconds it went without being admitted.
struct Result {
    int admitted = 0;
    int tries = 0;
    double longestWithout = 0;
};
std::map<std::string, Result> results;

bool spinUntil(const std::function<bool()>& done, int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

const kelderin::Bytes linkKey(32, 0x5a);

struct Host {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    kelderin::SystemClock clock;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();
    std::unique_ptr<dunmere::HostService> service = testsupport::startSocketHost(fakes, owner, linkKey, &clock);

    Host() {
        testsupport::require(service->localPort().has_value(), "local port");
        testsupport::require(spinUntil([&] { return service->remoteListening(); }, 10000), "remote port");
    }
    quint16 port() const { return *service->localPort(); }

    // One try of the owner's phone, through `path` when given, knocking with `key` when given; whether it was
    // authorized.
    bool ownerTry(testsupport::SlowPath* path, std::optional<kelderin::Bytes> key = std::nullopt) {
        OwnerPhone phone(owner, "127.0.0.1", path ? path->port() : port(), std::move(key), clock);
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

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The owner's tries of one kind, as they go: how many got in and the longest stretch without any.
class Tally {
public:
    void add(bool admitted) {
        ++result_.tries;
        if (!admitted) return;
        ++result_.admitted;
        result_.longestWithout = std::max(result_.longestWithout, since(last_));
        last_ = std::chrono::steady_clock::now();
    }
    // The figures, the stretch since the last admission counted; into the state's counters under `prefix`.
    Result report(benchmark::State& state, const std::string& prefix) const {
        Result result = result_;
        result.longestWithout = std::max(result.longestWithout, since(last_));
        state.counters[prefix + "admitted_%"] = 100.0 * result.admitted / std::max(1, result.tries);
        state.counters[prefix + "longest_without_s"] = result.longestWithout;
        return result;
    }

private:
    Result result_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

constexpr int tries = 40;
// The owner's phone redials about three times a second at home, and knocks about every 2.2 s from away.
constexpr int redialMs = 330;
constexpr int knockMs = 2200;
constexpr int knocks = 20;

// Runs `attempt` `count` times, one every `everyMs`; the seconds it took.
double paced(int count, int everyMs, const std::function<void()>& attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto due = start + std::chrono::milliseconds(everyMs * i);
        spinUntil([&] { return std::chrono::steady_clock::now() >= due; }, everyMs * 2);
        attempt();
    }
    return since(start);
}

void ownerTries(benchmark::State& state, Host& host, testsupport::SlowPath* path, const Pacer& pacer,
                const std::string& name, const long* answered = nullptr) {
    host.ownerTry(nullptr);  // the phone has been here before
    Tally tally;
    const double seconds = paced(tries, redialMs, [&] { tally.add(host.ownerTry(path)); });
    results[name] = tally.report(state, "owner_");
    state.counters["arrivals_per_s"] = pacer.made() / seconds;
    // Strangers whose handshake the host completed (the rest the home network's arrival rate refused).
    if (answered) state.counters["handshakes_per_s"] = *answered / seconds;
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

// Connections that each begin a first frame and stall, or trickle a byte every state.range(0) ms, one from each of
// `sources` (none: the baseline without an attack), filling the arrival pool of the port attacked; each is made
// again as soon as the host drops it (on the remote port 100 ms later, for the refusals of its rates). At home the
// phone dials three times a second; from away it knocks every 2.2 s, each knock followed by a dial at home. The
// phone's bytes come with its connection, as a first frame sent at once does.
void FirstFrames(benchmark::State& state, const char* label, std::optional<testsupport::AttackSources> sources,
                 bool remote) {
    using testsupport::AttackSources;
    for (auto _ : state) {
        Host host;
        const quint16 attacked = remote ? host.service->remotePort() : host.port();
        std::optional<testsupport::FirstFrameAttack> attack;
        if (sources) {
            const auto from = testsupport::attackSources(*sources);
            attack.emplace(from, attacked, int(state.range(0)), remote ? 100 : 0);
            spinUntil([&] { return host.service->arrivals().size() >= dunmere::HostService::maxArrivals; }, 10000);
        }
        const bool v6 = sources == AttackSources::ownersSlash64 || sources == AttackSources::eightSlash48s;
        const QHostAddress home(v6 ? "fd00:1::1" : "10.99.200.1"), away(v6 ? "2001:db8:100::1" : "10.99.100.1");
        const auto tryFrom = [&](const QHostAddress& from, quint16 port, std::optional<kelderin::Bytes> key) {
            testsupport::SlowPath path(from, testsupport::loopbackFor(from), port, 0, std::nullopt);
            return host.ownerTry(&path, std::move(key));
        };
        tryFrom(home, host.port(), std::nullopt);  // the phone has been here before
        const std::string name = std::string(remote ? "remote " : "home ") + label +
                                 (!sources ? "" : state.range(0) ? " trickle" : " stall");
        Tally tally, homeTally;
        double seconds = 0;
        if (remote) {
            seconds = paced(knocks, knockMs, [&] {
                tally.add(tryFrom(away, attacked, linkKey));
                homeTally.add(tryFrom(home, host.port(), std::nullopt));
            });
            results[name + ": knocks"] = tally.report(state, "knocks_");
            results[name + ": home dials"] = homeTally.report(state, "home_");
        } else {
            seconds = paced(tries, redialMs, [&] { tally.add(tryFrom(home, attacked, std::nullopt)); });
            results[name] = tally.report(state, "owner_");
        }
        if (attack) {
            attack->stop();
            state.counters["attack_connections_per_s"] = double(attack->made()) / seconds;
        }
    }
}

// The owner's address lost a dial mid-hello (a few bytes of a first frame, then nothing, given up past the grace)
// once before, or every 15 s while it dials; meanwhile 64 other addresses each hold one silent connection,
// renewed at state.range(0) a second.
void ChargedOwner(benchmark::State& state, bool everyFifteenSeconds) {
    for (auto _ : state) {
        Host host;
        const QHostAddress home("10.99.200.1");
        struct Lost {
            std::unique_ptr<QTcpSocket> socket;
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
        };
        const auto lose = [&] {
            Lost lost{testsupport::connectFrom(home, QHostAddress::LocalHost, host.port())};
            lost.socket->write(QByteArray("\0\0\1\x2c{{{{{{", 10));
            return lost;
        };
        const auto giveUp = [&](std::optional<Lost>& lost) {
            if (lost && since(lost->at) > dunmere::HostService::arrivalGrace + 0.3) lost.reset();
        };
        std::optional<Lost> lost;
        if (!everyFifteenSeconds) {
            lost = lose();
            spinUntil([&] { return giveUp(lost), !lost; }, 10000);
        }
        testsupport::Flood flood(host.port(), 0, double(state.range(0)), 64, 64, 64);
        spinUntil([&] { return flood.warmedUp(); }, 10000);
        auto lastLoss = std::chrono::steady_clock::now() - std::chrono::seconds(15);
        Tally tally;
        const double seconds = paced(tries * 2, redialMs, [&] {
            giveUp(lost);
            if (everyFifteenSeconds && since(lastLoss) >= 15) {
                lost = lose();
                lastLoss = std::chrono::steady_clock::now();
            }
            testsupport::SlowPath path(home, QHostAddress::LocalHost, host.port(), 0, std::nullopt);
            tally.add(host.ownerTry(&path));
        });
        flood.stop();
        results[std::string("charged ") + (everyFifteenSeconds ? "every 15 s" : "once") + ", silent flood " +
                std::to_string(state.range(0)) + "/s"] = tally.report(state, "owner_");
        state.counters["flood_per_s"] = double(flood.made()) / seconds;
    }
}

// The process's threads, descriptors and resident bytes, from /proc.
struct Footprint {
    int threads = 0, descriptors = 0;
    long resident = 0;
    static Footprint now() {
        Footprint f{testsupport::threadCount(),
                    int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                      std::filesystem::directory_iterator())),
                    0};
        long size = 0, pages = 0;
        std::ifstream("/proc/self/statm") >> size >> pages;
        f.resident = pages * sysconf(_SC_PAGESIZE);
        return f;
    }
};
std::map<std::string, std::pair<Footprint, Footprint>> footprints;  // peak, after

// Strangers that send a whole hello and wait, state.range(0) places from 64 addresses, each renewed as the host
// ends it; the host's threads, descriptors and memory at the peak and once they are gone.
void StrangerHellos(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        host.ownerTry(nullptr);  // the phone has been here before
        spinUntil([] { return false; }, 1500);
        const Footprint before = Footprint::now();
        Footprint peak = before;
        testsupport::HelloFlood flood(host.port(), int(state.range(0)), 64,
                                      testsupport::strangerHello(testsupport::newIdentity()));
        spinUntil([&] { return flood.warmedUp(); }, 60000);
        Tally tally;
        Pacer watch(100, [&] {
            const Footprint f = Footprint::now();
            peak = {std::max(peak.threads, f.threads), std::max(peak.descriptors, f.descriptors),
                    std::max(peak.resident, f.resident)};
        });
        const double seconds = paced(tries, redialMs, [&] { tally.add(host.ownerTry(nullptr)); });
        flood.stop();
        spinUntil([&] { return host.service->arrivals().empty(); }, 30000);
        spinUntil([] { return false; }, 3000);
        const Footprint after = Footprint::now();
        const std::string name = "stranger hellos, " + std::to_string(state.range(0)) + " places";
        results[name] = tally.report(state, "owner_");
        footprints[name] = {peak, after};
        state.counters["renewals_per_s"] = double(flood.made()) / seconds;
        state.counters["threads_peak"] = peak.threads;
        state.counters["descriptors_peak"] = peak.descriptors;
        state.counters["resident_MB_after_minus_before"] = double(after.resident - before.resident) / 1e6;
    }
}

// The owner's waits from dial to admission, each try's.
std::map<std::string, std::vector<double>> waits;

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// Strangers that finish a hello at state.range(0) a second from 64 addresses for 30 s, each held until the host ends
// it or closed `closeAfterMs` after its hello; the owner dials three times a second meanwhile. Its share, its waits
// from dial to admission, and the host's descriptors at the peak and resident memory 15 s after, beside before.
void StrangerHelloRate(benchmark::State& state, std::optional<int> closeAfterMs) {
    for (auto _ : state) {
        Host host;
        host.ownerTry(nullptr);  // the phone has been here before
        spinUntil([] { return false; }, 1500);
        const Footprint before = Footprint::now();
        Footprint peak = before;
        const std::string name = "hellos " + std::to_string(state.range(0)) + "/s, " +
                                 (closeAfterMs ? "closed after " + std::to_string(*closeAfterMs) + " ms" : "held");
        std::optional<testsupport::PacedHellos> flood;
        flood.emplace(host.port(), double(state.range(0)), 64, testsupport::strangerHello(testsupport::newIdentity()),
                      closeAfterMs);
        spinUntil([&] { return flood->warmedUp(); }, 10000);
        Tally tally;
        Pacer watch(100, [&] {
            const Footprint f = Footprint::now();
            peak = {std::max(peak.threads, f.threads), std::max(peak.descriptors, f.descriptors),
                    std::max(peak.resident, f.resident)};
        });
        std::vector<double>& waited = waits[name];
        const double seconds = paced(90, redialMs, [&] {
            const auto dialled = std::chrono::steady_clock::now();
            const bool admitted = host.ownerTry(nullptr);
            if (admitted) waited.push_back(since(dialled));
            tally.add(admitted);
        });
        flood->stop();
        const long made = flood->made();
        flood.reset();
        results[name] = tally.report(state, "owner_");
        spinUntil([&] { return host.service->arrivals().empty(); }, 30000);
        spinUntil([] { return false; }, 15000);
        const Footprint after = Footprint::now();
        footprints[name] = {peak, after};
        state.counters["hellos_per_s"] = double(made) / seconds;
        state.counters["wait_p95_s"] = percentile(waited, 0.95);
        state.counters["descriptors_peak"] = peak.descriptors;
        state.counters["resident_MB_before"] = double(before.resident) / 1e6;
        state.counters["resident_MB_after_15s"] = double(after.resident) / 1e6;
    }
}

}  // namespace

BENCHMARK_CAPTURE(StrangerHelloRate, held, std::nullopt)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(StrangerHelloRate, closed20ms, 20)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(ChargedOwner, every15s, true)->Arg(128)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(ChargedOwner, once, false)->Arg(128)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(StrangerHellos)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(StrangerHandshakes)->Arg(0)->Arg(350)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SameSlash64Neighbours)->Arg(0)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#define FIRST_FRAMES(name, ...)                                                                                       \
    BENCHMARK_CAPTURE(FirstFrames, name, __VA_ARGS__)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
using testsupport::AttackSources;
FIRST_FRAMES(home_baseline, "without an attack", std::nullopt, false)->Arg(0);
FIRST_FRAMES(home_16x4, "16 addresses x4", AttackSources::sixteenAddresses, false)->Arg(0)->Arg(200);
FIRST_FRAMES(home_64, "64 addresses", AttackSources::addresses, false)->Arg(0)->Arg(200);
FIRST_FRAMES(home_own64, "64 of the owner's /64", AttackSources::ownersSlash64, false)->Arg(0)->Arg(200);
FIRST_FRAMES(remote_baseline, "without an attack", std::nullopt, true)->Arg(0);
FIRST_FRAMES(remote_24s, "64 addresses in eight /24s", AttackSources::eightSlash24s, true)->Arg(0)->Arg(200);
FIRST_FRAMES(remote_48s, "64 /64s in eight /48s", AttackSources::eightSlash48s, true)->Arg(0)->Arg(200);

int main(int argc, char** argv) {
    // A namespace of our own before any thread exists, with the owner's /64 local.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return 1;
    }
    if (std::system("ip link set lo up && ip route add local 10.99.0.0/16 dev lo && "
                    "ip -6 route add local 2001:db8::/32 dev lo && ip -6 route add local fd00:1::/64 dev lo") != 0)
        return 1;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\ncores: %d\nowner admitted, of its tries, and the longest time without (targets: at home >= 95%% "
                "under a flood or stalled first frames, >= 80%% under trickles; knocks >= 80%%):\n",
                QThread::idealThreadCount());
    for (const auto& [name, r] : results) {
        std::printf("  %-52s %3d / %-3d %6.1f %%  %5.1f s\n", name.c_str(), r.admitted, r.tries,
                    100.0 * r.admitted / std::max(1, r.tries), r.longestWithout);
    }
    std::printf("the owner's wait from dial to admission under strangers' finished hellos (target: p95 <= 1 s):\n");
    for (const auto& [name, w] : waits)
        std::printf("  %-52s p50 %5.3f s  p95 %5.3f s  most %5.3f s\n", name.c_str(), percentile(w, 0.5),
                    percentile(w, 0.95), percentile(w, 1.0));
    std::printf("the host under strangers' hellos: threads and descriptors at the peak, resident MB at the peak and "
                "after (targets: threads <= 100, descriptors <= 400, memory back within 30 MB):\n");
    for (const auto& [name, f] : footprints) {
        std::printf("  %-52s %4d threads %5d descriptors %6.1f MB -> %6.1f MB\n", name.c_str(), f.first.threads,
                    f.first.descriptors, f.first.resident / 1e6, f.second.resident / 1e6);
    }
    return 0;
}
