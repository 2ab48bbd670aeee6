#pragma once

#include "Kelderin/link/ByteLink.h"
#include "Kelderin/link/ConnectionBudget.h"
#include "Kelderin/link/Reachability.h"

#include <QString>
#include <atomic>
#include <deque>
#include <mutex>
#include <variant>

class QSocketNotifier;
class QTcpSocket;

namespace kelderin {

class Strand;

// A TCP link: either dialled to a host and port, or wrapping a connection a listener accepted.
//
// The socket lives on a thread of its own: the kernel's copies in and out of the socket run beside the
// connection's work on the link's queue (sealing and opening frames) instead of taking turns with it. Every
// callback still runs on the link's queue; bytes cross between the two threads by move, and go from the
// buffers they were sent in straight to the kernel, many in one call. A dialled link makes that thread at
// start. An accepted one shares one thread with every other accepted socket until settle, so a stranger
// costs a descriptor and a few kilobytes, not a thread.
//
// States: `ready` once connected; `failed` when the connection fails, is refused, or is cancelled.
// A peer that closes its side ends the stream through receive (after the bytes it sent), not as a state.
class NWByteLink final : public ByteLink, public std::enable_shared_from_this<NWByteLink> {
public:
    // The most one receive returns.
    static constexpr std::size_t maxReceive = 65'536;
    // How much the socket's thread reads ahead of the receives; beyond it TCP holds the sender back. Qt
    // buffers as much again from the kernel.
    static constexpr std::size_t readAhead = 1 << 20;
    // The most buffers one write to the socket takes: sends waiting together go out as one.
    static constexpr int writeBatch = 64;
    // Sends smaller than this join the buffer before them while it is smaller than this too, so that a flood of the
    // smallest frames (answers to a peer that does not read) holds about the bytes unsent() counts, not a buffer and
    // a queue entry for each.
    static constexpr std::size_t joinBelow = 16 << 10;
    // Bytes not yet on the wire that the kernel takes from this link; the rest waits here, counted by unsent().
    // On a slow path it takes only what the path sends in kernelUnsentSeconds (at least minKernelUnsent), so a
    // frame or a ping written after a file's bytes waits behind little more than the path's own queue.
    static constexpr int kernelUnsent = 32 * 1024;
    static constexpr int minKernelUnsent = 4 * 1024;
    static constexpr double kernelUnsentSeconds = 0.02;
    // A reading of the path older than this is taken again (see timing()); the delivery rate it gives is the most
    // the peer acknowledged over rateSample, of those seen in the last one or two rateWindow.
    static constexpr double timingAge = 0.01;
    static constexpr double rateSample = 0.25;
    static constexpr double rateWindow = 1.0;

    // Dials host:port at start. Viability follows `reachability` (none: no viability reports).
    static std::shared_ptr<NWByteLink> dial(QString host, quint16 port,
                                            std::shared_ptr<Reachability> reachability = Reachability::system());
    // Takes over a socket descriptor from a listener (on any thread); the link owns it from now on, and holds
    // its share of the connection budget until the socket is closed and its thread has ended.
    static std::shared_ptr<NWByteLink> accepted(qintptr socketDescriptor, ConnectionBudget::Token token = {},
                                                std::shared_ptr<Reachability> reachability = nullptr);
    // The label of the thread accepted sockets share until they settle.
    static constexpr const char* sharedSocketsLabel = "farlink.sockets";

    ~NWByteLink() override;

    void start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability = {}) override;
    // Before start it completes at once, as the end of a stream with an error.
    void receive(ReceiveHandler completion) override;
    void send(ByteView bytes, SendCompletion completion) override;
    void send(Bytes bytes, SendCompletion completion) override;
    void cancel() override;
    // An accepted socket moves to a thread of its own.
    void settle() override;
    bool followsItsQueue() const override { return true; }
    std::size_t unsent() const override;
    // From the kernel's TCP_INFO of the socket, read on the socket's thread as it writes, or when asked and older
    // than timingAge (then this call gives the older reading and asks for a fresh one).
    std::optional<LinkTiming> timing() const override;

private:
    struct Endpoint {
        QString host;
        quint16 port;
    };
    struct PendingSend {
        std::uint64_t end;  // the count of written bytes at which this send is out
        SendCompletion completion;
    };

    NWByteLink(std::variant<Endpoint, qintptr> origin, std::shared_ptr<Reachability> reachability,
               ConnectionBudget::Token token = {});
    // Runs work(*this) on queue, if the link still exists then.
    template <typename Work>
    void later(Queue& queue, Work work);
    // Runs work on the socket's thread; nothing of it runs once the link is destroyed.
    template <typename Work>
    void onSocketThread(Work work);

    // On the link's queue.
    void report(ByteLinkState state);
    void fail();
    void deliver();
    void finishSends(bool all);

    // On the socket's thread.
    void open();
    void flush();
    void keepUnsentHere();
    void writeOut();
    // Drops what waits to be written, counted as written: it never will be.
    void dropWrites();
    // Takes the path's reading from the kernel, and sets how much unsent the kernel keeps by its rate.
    void readTiming();
    void addWritten(std::uint64_t count);
    void readAvailable();
    // No more bytes will arrive after those read; an error fails the link.
    void endStream(std::optional<std::string> error);

    std::variant<Endpoint, qintptr> origin_;
    std::atomic<bool> descriptorTaken_ = false;  // by the socket, on its thread
    std::shared_ptr<Reachability> reachability_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Strand> socketStrand_;
    ConnectionBudget::Token token_;

    // On the link's queue only.
    StateHandler onState_;
    ViabilityHandler onViability_;
    std::shared_ptr<void> watch_;
    ReceiveHandler pendingReceive_;
    std::deque<PendingSend> sends_;  // those with a completion
    std::atomic<std::uint64_t> queued_ = 0;  // bytes handed to the socket's thread so far
    std::atomic<bool> gaveUp_ = false;       // what was queued and not written will never be
    bool readyReported_ = false;
    bool failedReported_ = false;
    bool cancelled_ = false;
    bool delivering_ = false;
    bool settled_ = false;

    // On the socket's thread only.
    QTcpSocket* socket_ = nullptr;
    QSocketNotifier* writable_ = nullptr;  // on while the kernel has no room for writing_
    std::deque<Bytes> writing_;             // taken from outbox_, in order
    std::size_t writingOffset_ = 0;         // of writing_.front(), already written
    bool writesFailed_ = false;             // the socket refused a write: nothing more is written
    bool closing_ = false;
    bool peerClosed_ = false;
    int kernelLowWater_ = kernelUnsent;
    // The most delivery rate seen in the current window and in the one before it; when the current one began.
    std::uint64_t rateNow_ = 0;
    std::uint64_t rateBefore_ = 0;
    std::int64_t rateWindowStart_ = 0;
    // Where the acknowledged count stood when the last window began, and the window before it (for carriedRate).
    std::uint64_t ackedAtWindow_ = 0, ackedAtWindowBefore_ = 0;
    std::int64_t windowBefore_ = 0;
    std::atomic<std::uint64_t> carriedRate_ = 0;
    // The bytes the peer had acknowledged when the current rate sample began, and when that was.
    std::uint64_t ackedBytes_ = 0;
    std::int64_t ackedAt_ = 0;

    // The path's reading, written on the socket's thread and read from any.
    std::atomic<std::uint32_t> roundTripMicros_ = 0;
    std::atomic<std::uint32_t> minRoundTripMicros_ = 0;
    std::atomic<std::uint64_t> deliveryRate_ = 0;
    std::atomic<std::int64_t> timedAt_ = 0;  // steady-clock nanoseconds; 0: no reading yet
    mutable std::atomic<bool> timingAsked_ = false;

    // Handed between the two threads, under lock_.
    std::mutex lock_;
    std::deque<Bytes> outbox_;
    bool flushPosted_ = false;
    std::deque<Bytes> inbox_;  // chunks of at most maxReceive bytes
    std::size_t inboxBytes_ = 0;
    bool deliverPosted_ = false;
    bool readingPaused_ = false;  // the socket's thread stopped reading because inbox_ was full
    std::atomic<std::uint64_t> written_ = 0;  // changed under lock_ only; read without it by unsent
    std::size_t completionsWaiting_ = 0;  // sends_.size()
    bool writtenPosted_ = false;
    bool ended_ = false;  // no more bytes will arrive after inbox_
    std::optional<std::string> error_;
};

}  // namespace kelderin
