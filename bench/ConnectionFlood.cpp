// The host under a flood of idle connections at 1,000 a second for 30 s, at a desktop's 1,024 descriptors:
// from 253 LAN sources to the LAN port, and from one address in each /64 of one /48 (65,536 of them, as any
// IPv6 subscriber holds; a new /64 for every connection) to the remote port. The
// owner's paired phone dials the LAN port about three times a second, or knocks from away every 2.2 s.
// Reported: whether the host lived, its most threads, and the owner's admissions, against the same owner's
// admissions without a flood measured in the same run. Needs root (a private network namespace where
// 10.99.0.0/16 and two /48s of 2001:db8:: are local, so every address is a source of its own).
#include "Dunmere/HostService.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <map>
#include "support/ConnectionFlood.h"
#include "support/Identity.h"
#include "support/Wait.h"

using testsupport::Flood;
using testsupport::InNamespace;
using testsupport::OwnerPhone;

namespace {

constexpr double floodRate = 1000;     // idle connections a second
constexpr double floodSeconds = 30;
constexpr double baselineSeconds = 10;
const kelderin::Bytes linkKey(32, 0x5a);

struct Outcome {
    int tries = 0;
    int admitted = 0;
    int mostThreads = 0;
    int threadsBefore = 0;
    double floodRate = 0;  // idle connections the flood made a second
};
std::map<std::string, Outcome> outcomes;

// One host in the namespace, the owner paired; the owner tries every `every` seconds for `seconds`, with or
// without a flood to the port it dials.
Outcome attempt(const QString& ns, bool remote, bool flooded, double seconds) {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    // Real time: the host's rates refill as the flood goes on, and the owner's knocks are stamped with it.
    kelderin::SystemClock clock;
    const auto owner = testsupport::newIdentity();
    std::unique_ptr<dunmere::HostService> host;
    {
        InNamespace inside(ns);
        host = testsupport::startSocketHost(fakes, owner, linkKey, &clock);
    }
    testsupport::waitFor([&] { return host->remoteListening(); });
    Outcome outcome;
    outcome.threadsBefore = outcome.mostThreads = testsupport::threadCount();
    const auto watch = [&] { outcome.mostThreads = std::max(outcome.mostThreads, testsupport::threadCount()); };

    std::optional<Flood> flood;
    const auto floodStart = std::chrono::steady_clock::now();
    if (flooded) {
        InNamespace inside(ns);
        flood.emplace(remote ? 0 : *host->localPort(), remote ? host->remotePort() : 0, floodRate,
                      /*held=*/int(floodRate * 10), /*warmUp=*/int(floodRate));
        testsupport::waitFor([&] { return watch(), flood->warmedUp(); }, 60000);
    }
    const double every = remote ? 2.2 : 1.0 / 3;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (elapsed() < seconds) {
        const double began = elapsed();
        {
            InNamespace inside(ns);
            OwnerPhone phone(owner, remote ? "2001:db8:1::1" : "10.99.200.1",
                             remote ? host->remotePort() : *host->localPort(), remote ? std::optional(linkKey) : std::nullopt,
                             clock);
            ++outcome.tries;
            testsupport::waitFor([&] { return watch(), phone.authorized || phone.ended; }, 10000);
            outcome.admitted += phone.authorized;
        }
        testsupport::waitFor([&] { return watch(), !host->authorized(); }, 10000);
        testsupport::waitFor([&] { return watch(), elapsed() >= began + every; }, 10000);
    }
    if (flood) {
        flood->stop();
        outcome.floodRate =
            double(flood->made()) / std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    }
    host.reset();
    testsupport::waitFor([] { return kelderin::SerialQueue::running() == 0; }, 10000);
    return outcome;
}

void run(benchmark::State& state, bool remote) {
    testsupport::FloodNamespace ns;
    if (ns.error()) return state.SkipWithError(ns.error()->c_str());
    for (auto _ : state) {
        const std::string name = remote ? "remote" : "lan";
        outcomes[name + " baseline"] = attempt(ns.name(), remote, false, baselineSeconds);
        outcomes[name + " flood"] = attempt(ns.name(), remote, true, floodSeconds);
    }
    const Outcome& flood = outcomes[remote ? "remote flood" : "lan flood"];
    state.counters["owner_admitted_pct"] = flood.tries ? 100.0 * flood.admitted / flood.tries : 0;
    state.counters["most_threads"] = flood.mostThreads;
}

}  // namespace

BENCHMARK_CAPTURE(run, LanPortFrom253Sources, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(run, RemotePortFromOneAddressPer64, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the flood needs root: it makes a network namespace of its own\n");
        return 1;
    }
    // A desktop session's usual soft limit, which the host runs at when nothing raises it. The hard limit
    // stays: the flood's child raises its own soft limit to it, to hold its thousands of sockets.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("cores: %d; host at %d descriptors; flood %.0f idle connects/s for %.0f s\n", QThread::idealThreadCount(),
                1024, floodRate, floodSeconds);
    for (const auto& [name, o] : outcomes) {
        std::printf("%-16s owner admitted %d of %d (%.0f%%); threads %d before, at most %d; flood made %.0f/s\n",
                    name.c_str(), o.admitted, o.tries, o.tries ? 100.0 * o.admitted / o.tries : 0.0, o.threadsBefore,
                    o.mostThreads, o.floodRate);
    }
    for (const char* side : {"lan", "remote"}) {
        const auto base = outcomes.find(std::string(side) + " baseline"), flood = outcomes.find(std::string(side) + " flood");
        if (base == outcomes.end() || flood == outcomes.end() || !base->second.tries || !flood->second.tries) continue;
        const double b = double(base->second.admitted) / base->second.tries, f = double(flood->second.admitted) / flood->second.tries;
        std::printf("%s: owner admitted under the flood at %.2f of its rate without one\n", side, b > 0 ? f / b : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
