// Handshakes per second, and sealing and opening session frames beside raw OpenSSL EVP ChaCha20-Poly1305
// on the same sizes, both into buffers made beforehand: the session's nonces, counters and checks should
// cost little over the cipher itself. Session and raw are timed in rounds back to back (see PairedRounds.h);
// "of_raw" is the session's throughput as a share of raw EVP's, the median over the rounds.
#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Handshake.h"
#include "PairedRounds.h"
#include "RatioReporter.h"
#include "support/Identity.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <iostream>
#include <map>
#include <memory>
#include <thread>

using namespace kelderin;
using testsupport::newIdentity;

namespace {

const Bytes sendKey(32, 0x11);

// Both sides: the client's hello, the host's answer and session, the client's session.
void handshake(benchmark::State& state) {
    const DeviceIdentity clientIdentity = newIdentity(), hostIdentity = newIdentity();
    for (auto _ : state) {
        Handshake client(Handshake::Role::client, clientIdentity);
        Handshake host(Handshake::Role::host, hostIdentity);
        auto response = host.respond(client.start());
        benchmark::DoNotOptimize(client.finish(response.hello));
    }
    state.SetItemsProcessed(state.iterations());
}

// The raw baseline: one EVP context keyed once, a nonce per frame, output into a buffer made beforehand.
class RawChaCha {
public:
    explicit RawChaCha(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex2(ctx_.get(), EVP_chacha20_poly1305(), sendKey.data(), nullptr, encrypt, nullptr);
    }
    void seal(const std::uint8_t* nonce, ByteView in, std::uint8_t* out) {
        int length = 0;
        EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce, nullptr);
        EVP_EncryptUpdate(ctx_.get(), out, &length, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx_.get(), out + in.size(), &length);
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + in.size());
    }
    bool open(const std::uint8_t* nonce, ByteView in, std::uint8_t* out) {
        int length = 0;
        const std::size_t n = in.size() - 16;
        EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + n));
        EVP_DecryptUpdate(ctx_.get(), out, &length, in.data(), static_cast<int>(n));
        return EVP_DecryptFinal_ex(ctx_.get(), out + n, &length) > 0;
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, Crypto::OpenSslFree> ctx_;
};

// Each size's session figure beside raw EVP: the session's bytes per second and its share of raw EVP's.
struct Share {
    double bytesPerSecond = 0;
    double ofRaw = 0;
};
std::map<std::string, Share> shares;

void report(benchmark::State& state, const std::string& operation, const benchsupport::Paired& paired) {
    if (paired.rounds == 0) return;
    const double bytesPerSecond = double(state.range(0)) * double(paired.rounds) / paired.subjectSeconds;
    state.counters["bytes_per_second"] = bytesPerSecond;
    // The median of raw over session time, as the median of its reciprocal.
    state.counters["of_raw"] = 1 / paired.ratio;
    shares[operation + " " + std::to_string(state.range(0))] = {bytesPerSecond, 1 / paired.ratio};
}

// Like the raw baseline, into a buffer made beforehand: what the peer link does with every frame.
void seal(benchmark::State& state) {
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    RawChaCha cipher(true);
    Bytes rawOut(plaintext.size() + 28);
    std::uint64_t counter = 0;
    auto raw = [&] {
        BigEndian::store(rawOut.data() + 4, counter++);
        cipher.seal(rawOut.data(), plaintext, rawOut.data() + 12);
        benchmark::DoNotOptimize(rawOut.data());
    };
    SecureSession session({}, {}, sendKey, sendKey);
    Bytes out(plaintext.size() + SecureSession::overhead);
    auto sealed = [&] {
        session.seal(plaintext, out);
        benchmark::DoNotOptimize(out.data());
    };
    const std::size_t batch = benchsupport::batchFor(raw, 0.002);
    report(state, "Seal",
           benchsupport::pairedRounds(
               state, [&] { return benchsupport::secondsPerRun(sealed, batch); },
               [&] { return benchsupport::secondsPerRun(raw, batch); }));
}

// Frames open only in order, so both sides open the same run of frames sealed ahead, start to end in a batch
// (more than the caches hold at 128 KiB, as frames off the network would be).
struct SealedRun {
    explicit SealedRun(std::size_t size) : count(size > 16 * 1024 ? 128 : 4096) {
        SecureSession sender({}, {}, sendKey, sendKey);
        const Bytes plaintext(size, 0x5a);
        for (std::size_t i = 0; i < count; ++i) frames.push_back(sender.seal(plaintext));
    }
    std::size_t count;
    std::vector<Bytes> frames;
};

void open(benchmark::State& state) {
    const SealedRun run(static_cast<std::size_t>(state.range(0)));
    RawChaCha cipher(false);
    Bytes out(static_cast<std::size_t>(state.range(0)));  // into a buffer made beforehand, on both sides
    bool failed = false;
    const auto raw = [&] {
        const double start = benchsupport::threadSeconds();
        for (const Bytes& frame : run.frames) {
            failed |= !cipher.open(frame.data(), ByteView(frame).subspan(12), out.data());
            benchmark::DoNotOptimize(out.data());
        }
        return (benchsupport::threadSeconds() - start) / double(run.count);
    };
    const auto opened = [&] {
        // A fresh receiver expects the first frame again.
        SecureSession receiver({}, {}, sendKey, sendKey);
        const double start = benchsupport::threadSeconds();
        for (const Bytes& frame : run.frames) {
            receiver.open(frame, out);
            benchmark::DoNotOptimize(out.data());
        }
        return (benchsupport::threadSeconds() - start) / double(run.count);
    };
    const auto paired = benchsupport::pairedRounds(state, opened, raw);
    if (failed) state.SkipWithError("raw open failed");
    report(state, "Open", paired);
}

BENCHMARK(handshake);
BENCHMARK(seal)->Arg(1024)->Arg(128 * 1024)->UseManualTime()->Iterations(61);
BENCHMARK(open)->Arg(1024)->Arg(128 * 1024)->UseManualTime()->Iterations(61);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::cout << "cores " << std::thread::hardware_concurrency() << "\n";
    benchsupport::RatioReporter reporter([](benchsupport::RatioReporter::Rates& rates) {
        std::cout << "handshakes per second, both sides on one core: " << static_cast<long long>(rates["handshake"])
                  << "\n";
        for (const char* operation : {"Seal", "Open"})
            for (const char* size : {"1024", "131072"}) {
                const auto found = shares.find(std::string(operation) + " " + size);
                if (found != shares.end())
                    std::cout << operation << " " << size << " bytes: " << found->second.bytesPerSecond / 1e6
                              << " MB/s, " << found->second.ofRaw << " of raw EVP\n";
            }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
