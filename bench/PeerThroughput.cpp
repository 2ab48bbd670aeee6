// Channel-data throughput through two peer connections on loopback, against raw TCP loopback and
// single-core ChaCha20-Poly1305 sealing measured in the same run; and the median time from sendVideo
// of a 100 KiB packet to onVideo on the other side.
#include "Kelderin/base/Heap.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/Crypto.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include "support/DescriptorServer.h"
#include "support/Identity.h"

using namespace kelderin;
using testsupport::newIdentity;

using testsupport::DescriptorServer;

namespace {

constexpr std::size_t burst = 64 << 20;  // bytes per iteration
// Bytes in flight at most: as many as a file transfer, the link's bulk sender, keeps unverified.
constexpr std::size_t window = FileTransfer::window * FileTransfer::blockSize;
std::map<std::string, double> results;                // MB/s, or microseconds for the latency

void spin() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

template <typename Pred>
bool spinUntil(Pred pred, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        spin();
    }
    return true;
}

// Sends one burst in chunks, never more than `window` bytes ahead of what has arrived, and waits for all of it.
template <typename Send>
void pump(Send send, std::size_t chunkSize, const std::size_t& received) {
    std::size_t sent = 0;
    const std::size_t base = received;
    while (received - base < burst) {
        while (sent < burst && sent - (received - base) < window) {
            send();
            sent += chunkSize;
        }
        spin();
    }
}


// A connected host and client over loopback TCP, each on its own serial queue.
struct Pair {
    Pair() {
        client = PeerConnection::create(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                        Handshake::Role::client, newIdentity(), PeerConnection::Open{});
        client->onState = [this](ConnectionState s) { clientState = s; };
        client->start();
        spinUntil([&] { return !server.descriptors.empty(); });
        host = PeerConnection::create(NWByteLink::accepted(server.descriptors[0]), Handshake::Role::host, newIdentity(),
                                      PeerConnection::Open{});
        host->onState = [this](ConnectionState s) { hostState = s; };
        host->start();
        ok = spinUntil([&] { return hostState == ConnectionState::connected && clientState == ConnectionState::connected; });
    }
    ~Pair() {
        for (auto* c : {host.get(), client.get()}) {
            c->onState = nullptr;
            c->onChannel = nullptr;
            c->onVideo = nullptr;
            c->close("done");
        }
    }
    DescriptorServer server;
    std::shared_ptr<PeerConnection> host, client;
    ConnectionState hostState = ConnectionState::idle, clientState = ConnectionState::idle;
    bool ok = false;
};

void record(benchmark::State& state, const std::string& name, std::size_t bytes, double seconds) {
    const double mbps = double(bytes) / seconds / 1e6;
    results[name] = mbps;
    state.counters["MB/s"] = mbps;
}

void PeerChannelData(benchmark::State& state) {
    Pair pair;
    if (!pair.ok) return state.SkipWithError("the connections did not come up");
    std::size_t received = 0;
    pair.host->onChannel = [&](Channel, Bytes data) { received += data.size(); };
    const Bytes chunk(Channel::maxPayload, 0x5a);
    const auto send = [&] { pair.client->sendChannel(Channel::files, chunk); };
    pump(send, chunk.size(), received);  // warm-up: TCP's window and the allocators settle before timing
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pump(send, chunk.size(), received);
        total += burst;
    }
    record(state, "peer", total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void RawTcp(benchmark::State& state) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket sender;
    sender.connectToHost("127.0.0.1", server.serverPort());
    if (!spinUntil([&] { return server.hasPendingConnections() && sender.state() == QAbstractSocket::ConnectedState; }))
        return state.SkipWithError("no loopback connection");
    QTcpSocket* receiver = server.nextPendingConnection();
    std::size_t received = 0;
    QObject::connect(receiver, &QTcpSocket::readyRead, [&] { received += std::size_t(receiver->readAll().size()); });
    const QByteArray chunk(int(Channel::maxPayload), 'x');
    const auto send = [&] { sender.write(chunk); };
    pump(send, std::size_t(chunk.size()), received);  // warm-up, as for the peers
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pump(send, std::size_t(chunk.size()), received);
        total += burst;
    }
    record(state, "raw TCP", total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Seal(benchmark::State& state) {
    Crypto::ChaChaPoly aead(Bytes(32, 7));
    const Bytes nonce(12, 0);
    const Bytes plaintext(Channel::maxPayload + 1, 0x11);
    Bytes out(plaintext.size() + Crypto::ChaChaPoly::tagSize);
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        aead.seal(nonce, plaintext, {}, out);
        benchmark::DoNotOptimize(out.data());
        total += plaintext.size();
    }
    record(state, "seal (1 core)", total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void VideoLatency(benchmark::State& state) {
    Pair pair;
    if (!pair.ok) return state.SkipWithError("the connections did not come up");
    VideoPacket packet;
    packet.data = Bytes(100 << 10, 0x3c);
    int arrived = 0;
    pair.client->onVideo = [&](VideoPacket) { ++arrived; };
    std::vector<double> micros;
    for (auto _ : state) {
        const int before = arrived;
        const auto sent = std::chrono::steady_clock::now();
        pair.host->sendVideo(packet);
        spinUntil([&] { return arrived > before; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    std::nth_element(micros.begin(), micros.begin() + long(micros.size() / 2), micros.end());
    results["video latency"] = micros[micros.size() / 2];
    state.counters["median us"] = micros[micros.size() / 2];
}

}  // namespace

BENCHMARK(Seal)->MinTime(1.0)->UseRealTime();
BENCHMARK(RawTcp)->Iterations(16)->UseRealTime();
BENCHMARK(PeerChannelData)->Iterations(16)->UseRealTime();
BENCHMARK(VideoLatency)->Iterations(500)->UseRealTime();

int main(int argc, char** argv) {
    kelderin::Heap::tuneForLargeBuffers();  // as the host does: both sides of every comparison run with it
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const int cores = QThread::idealThreadCount();
    std::printf("\ncores: %d\n", cores);
    for (const auto& [name, value] : results)
        std::printf("  %-16s %10.1f %s\n", name.c_str(), value, name == "video latency" ? "us (median, 100 KiB)" : "MB/s");
    if (results.count("peer") && results.count("raw TCP") && results.count("seal (1 core)")) {
        const double toSeal = results["peer"] / results["seal (1 core)"];
        std::printf("  peer / raw TCP   %10.2f\n", results["peer"] / results["raw TCP"]);
        std::printf("  peer / seal      %10.2f  (target >= 0.50 on 4 cores or more%s)\n", toSeal,
                    cores >= 4 ? (toSeal >= 0.5 ? ": met" : ": NOT met") : "; fewer cores here");
    }
    return 0;
}
