// Handshakes per second, and sealing and opening session frames beside raw OpenSSL EVP ChaCha20-Poly1305
// on the same sizes, both into buffers made beforehand: the session's nonces, counters and checks should
// cost little over the cipher itself.
#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Handshake.h"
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

void rawSeal(benchmark::State& state) {
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    RawChaCha cipher(true);
    Bytes out(plaintext.size() + 28);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        BigEndian::store(out.data() + 4, counter++);
        cipher.seal(out.data(), plaintext, out.data() + 12);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Like the raw baseline, into a buffer made beforehand: what the peer link does with every frame.
void sessionSeal(benchmark::State& state) {
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    SecureSession session({}, {}, sendKey, sendKey);
    Bytes out(plaintext.size() + SecureSession::overhead);
    for (auto _ : state) {
        session.seal(plaintext, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Frames open only in order, so both open benchmarks cycle through the same run of frames sealed ahead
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

void rawOpen(benchmark::State& state) {
    const SealedRun run(static_cast<std::size_t>(state.range(0)));
    RawChaCha cipher(false);
    Bytes out(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& frame = run.frames[next];
        next = (next + 1) % run.count;
        if (!cipher.open(frame.data(), ByteView(frame).subspan(12), out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sessionOpen(benchmark::State& state) {
    const SealedRun run(static_cast<std::size_t>(state.range(0)));
    auto receiver = std::make_unique<SecureSession>(Bytes{}, Bytes{}, sendKey, sendKey);
    Bytes out(static_cast<std::size_t>(state.range(0)));  // into a buffer made beforehand, as the raw one
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == run.count) {
            // A fresh receiver expects the first frame again.
            state.PauseTiming();
            receiver = std::make_unique<SecureSession>(Bytes{}, Bytes{}, sendKey, sendKey);
            next = 0;
            state.ResumeTiming();
        }
        receiver->open(run.frames[next++], {}, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(handshake);
BENCHMARK(rawSeal)->Arg(1024)->Arg(128 * 1024);
BENCHMARK(sessionSeal)->Arg(1024)->Arg(128 * 1024);
BENCHMARK(rawOpen)->Arg(1024)->Arg(128 * 1024);
BENCHMARK(sessionOpen)->Arg(1024)->Arg(128 * 1024);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::cout << "cores " << std::thread::hardware_concurrency() << "\n";
    // Each session figure as a share of raw EVP on the same size.
    benchsupport::RatioReporter reporter([](benchsupport::RatioReporter::Rates& rates) {
        std::cout << "handshakes per second, both sides on one core: " << static_cast<long long>(rates["handshake"])
                  << "\n";
        for (const char* operation : {"Seal", "Open"})
            for (const char* size : {"1024", "131072"}) {
                const double session = rates["session" + std::string(operation) + "/" + size];
                const double raw = rates["raw" + std::string(operation) + "/" + size];
                if (raw > 0)
                    std::cout << operation << " " << size << " bytes: " << session / 1e6 << " MB/s, "
                              << session / raw << " of raw EVP\n";
            }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
