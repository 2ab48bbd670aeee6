// Throughput of one 1 GiB file moved between two file desks, from the offer to the receiver's done (the
// manifest is made before), against two hashers of the same file measured in the same run: `sha256sum` and
// `openssl dgst -sha256` (which uses the processor's SHA extensions where it has them; this machine's
// sha256sum may not). Every side takes the same statistic: the median of its three runs. The receiver
// hashes every byte twice (each block when it is complete, then the whole file), so the target is at least
// 0.3 of sha256sum's speed.
//
// Two ways of joining the desks: two peer connections on loopback TCP (sealed frames, each connection on
// its own thread), and directly, each message posted to the main thread and handed to the other desk, which
// shows what the desks cost without the connection.
//
// And how long a small file waits for its offer while a large one of the same disk is being hashed
// (smallOfferBehindLarge).
#include "Kelderin/base/Heap.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/KeyStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include "support/DescriptorServer.h"

using namespace kelderin;
namespace fs = std::filesystem;

using testsupport::DescriptorServer;

namespace {

constexpr std::int64_t fileSize = std::int64_t{1} << 30;

QTemporaryDir& workDir() {
    static QTemporaryDir dir;
    return dir;
}

// 1 GiB that no block repeats, written once for the whole run.
const fs::path& sourceFile() {
    static const fs::path path = [] {
        const fs::path file = fs::path(workDir().path().toStdString()) / "source.bin";
        std::ofstream out(file, std::ios::binary);
        std::vector<std::uint64_t> piece(1 << 17);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::int64_t written = 0; written < fileSize; written += std::int64_t(piece.size() * 8)) {
            for (auto& word : piece) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size() * 8));
        }
        return file;
    }();
    return path;
}

double megabytesPerSecond(double seconds) { return double(fileSize) / 1e6 / seconds; }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median seconds of each baseline's runs.
double sha256sumSeconds = 0;
double opensslSeconds = 0;

void hashBaseline(benchmark::State& state, const QString& program, QStringList arguments, double& result) {
    arguments << QString::fromStdString(sourceFile().native());
    std::vector<double> runs;
    for (auto _ : state) {
        QProcess tool;
        QElapsedTimer timer;
        timer.start();
        tool.start(program, arguments);
        if (!tool.waitForFinished(-1) || tool.exitCode() != 0) {
            state.SkipWithError(qPrintable(program + " did not run"));
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        runs.push_back(seconds);
    }
    result = median(runs);
    state.SetBytesProcessed(state.iterations() * fileSize);
    state.counters["MB_per_s"] = megabytesPerSecond(result);
}

void sha256sumBaseline(benchmark::State& state) { hashBaseline(state, "sha256sum", {}, sha256sumSeconds); }
void opensslBaseline(benchmark::State& state) { hashBaseline(state, "openssl", {"dgst", "-sha256"}, opensslSeconds); }

void spinUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
}

// Two desks with their own worker threads, living on the main thread.
struct Desks {
    explicit Desks(const fs::path& root) : sender(root / "Sender"), receiver(root / "Received") {}
    // Notes when the offer leaves the sender.
    void sending(const Bytes& message) {
        if (!offered && FileTransfer::kindOf(message) == FileTransfer::Kind::manifest) {
            offered = true;
            offerTime = std::chrono::steady_clock::now();
        }
    }

    FileDesk sender;
    FileDesk receiver;
    bool offered = false;
    std::chrono::steady_clock::time_point offerTime;
};

struct DirectPair : Desks {
    explicit DirectPair(const fs::path& root) : Desks(root) {
        sender.attach([this](Bytes message) {
            sending(message);
            carry(receiver, std::move(message));
        }, "receiver");
        receiver.attach([this](Bytes message) { carry(sender, std::move(message)); }, "sender");
    }
    static void carry(FileDesk& to, Bytes message) {
        Queue::main().post([&to, message = std::move(message)] { to.handle(message); });
    }
};


std::shared_ptr<PeerConnection> joined(std::shared_ptr<ByteLink> link, Handshake::Role role, FileDesk& desk,
                                       std::function<void(const Bytes&)> watch = {}) {
    MemoryKeyStore store;
    auto connection = PeerConnection::create(std::move(link), role, DeviceIdentity::load(store, false), PeerConnection::Open{});
    connection->onState = [&desk, weak = std::weak_ptr(connection), watch](ConnectionState state) {
        if (state != ConnectionState::connected) return desk.detach();
        const auto live = weak.lock();
        desk.attach([weak, watch](Bytes message) {
            if (watch) watch(message);
            if (const auto live = weak.lock()) live->sendChannel(Channel::files, std::move(message));
        }, live ? live->peerDeviceID().value_or("") : "");
    };
    connection->onChannel = [&desk](Channel channel, Bytes data) {
        if (channel == Channel::files) desk.handle(data);
    };
    connection->start();
    return connection;
}

struct PeerPair : Desks {
    explicit PeerPair(const fs::path& root) : Desks(root) {
        client = joined(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr), Handshake::Role::client, sender,
                        [this](const Bytes& message) { sending(message); });
        spinUntil([&] { return !server.descriptors.empty(); });
        host = joined(NWByteLink::accepted(server.descriptors[0]), Handshake::Role::host, receiver);
        spinUntil([&] { return sender.isAttached() && receiver.isAttached(); });
    }
    ~PeerPair() {
        client->close("done");
        spinUntil([&] { return !sender.isAttached() && !receiver.isAttached(); });
        for (auto* connection : {client.get(), host.get()}) {
            connection->onState = nullptr;
            connection->onChannel = nullptr;
        }
    }

    DescriptorServer server;
    std::shared_ptr<PeerConnection> client;
    std::shared_ptr<PeerConnection> host;
};

// Runs the event loop until the sender's row is finished; the seconds from the offer, or none.
template <typename Pair>
std::optional<double> transfer(Pair& pair) {
    pair.sender.sendFile(sourceFile());
    spinUntil([&] { return !pair.sender.transfers().empty() && pair.sender.transfers().front().state.isFinished(); });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - pair.offerTime;
    if (pair.sender.transfers().front().state.kind != TransferProgress::State::Kind::done) return std::nullopt;
    return elapsed.count();
}

template <typename Pair>
void desks(benchmark::State& state) {
    sourceFile();
    std::vector<double> runs;
    for (auto _ : state) {
        QTemporaryDir root(workDir().path() + "/run");
        std::optional<double> seconds;
        {
            Pair pair(fs::path(root.path().toStdString()));
            seconds = transfer(pair);
        }
        if (!seconds) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(*seconds);
        runs.push_back(*seconds);
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    const double speed = megabytesPerSecond(median(runs));
    state.counters["MB_per_s"] = speed;
    if (sha256sumSeconds > 0) state.counters["vs_sha256sum"] = speed / megabytesPerSecond(sha256sumSeconds);
    if (opensslSeconds > 0) state.counters["vs_openssl"] = speed / megabytesPerSecond(opensslSeconds);
}

void peerConnections(benchmark::State& state) { desks<PeerPair>(state); }
void directDesks(benchmark::State& state) { desks<DirectPair>(state); }

// A 1 MB file asked for while a 2 GB file of the same disk is being hashed for its offer: the seconds from the small
// file's send to its offer, against the same small file offered with nothing else under way, and the large one's own
// offer time. The large file is sparse (its zeros hashed as any bytes, with no disk read), so the figure is the
// hashing's alone.
void smallOfferBehindLarge(benchmark::State& state) {
    const fs::path folder = fs::path(workDir().path().toStdString()) / "offers";
    fs::create_directories(folder);
    const fs::path large = folder / "large.bin", small = folder / "small.bin";
    {
        std::ofstream created(large);
    }
    fs::resize_file(large, 2'000'000'000);
    {
        std::ofstream out(small, std::ios::binary);
        std::vector<char> bytes(1'000'000);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 24);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::vector<double> behind, alone, largeRuns;
    for (auto _ : state) {
        QTemporaryDir root(workDir().path() + "/run");
        FileDesk desk(fs::path(root.path().toStdString()));
        std::map<std::string, std::chrono::steady_clock::time_point> offered;
        desk.attach([&](Bytes message) {
            if (FileTransfer::kindOf(message) != FileTransfer::Kind::manifest) return;
            if (const auto manifest = FileTransfer::decodeBody<FileTransfer::Manifest>(message))
                offered.emplace(manifest->name, std::chrono::steady_clock::now());
        }, "phone");
        const auto seconds = [&](const std::string& name, std::chrono::steady_clock::time_point from) {
            return std::chrono::duration<double>(offered.at(name) - from).count();
        };
        auto start = std::chrono::steady_clock::now();
        desk.sendFile(small);
        spinUntil([&] { return offered.contains("small.bin"); });
        alone.push_back(seconds("small.bin", start));
        offered.clear();

        const auto largeStart = std::chrono::steady_clock::now();
        desk.sendFile(large);
        start = std::chrono::steady_clock::now();
        desk.sendFile(small);
        spinUntil([&] { return offered.contains("small.bin") && offered.contains("large.bin"); });
        behind.push_back(seconds("small.bin", start));
        largeRuns.push_back(seconds("large.bin", largeStart));
        state.SetIterationTime(behind.back());
        for (const auto& row : desk.transfers()) desk.cancel(row.id);
    }
    state.counters["small_behind_large_s"] = median(behind);
    state.counters["small_alone_s"] = median(alone);
    state.counters["large_offer_s"] = median(largeRuns);
}

}  // namespace

BENCHMARK(sha256sumBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(opensslBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(peerConnections)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(directDesks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(smallOfferBehindLarge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    kelderin::Heap::tuneForLargeBuffers();  // as the host does: both sides of every comparison run with it
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::printf("files in %s\n", qPrintable(workDir().path()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
