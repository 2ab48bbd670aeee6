#include "Kelderin/link/NWByteLink.h"

#include "Kelderin/base/Queue.h"
#include "Kelderin/base/Strand.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace kelderin {

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::int64_t nanoseconds(double seconds) { return std::int64_t(seconds * 1e9); }

// Adds bytes to the end of a queue of buffers: to its last buffer when both are small (see NWByteLink::joinBelow).
// Only the offset into the first buffer is kept across writes, which joining leaves as it is.
void joinOrAppend(std::deque<Bytes>& buffers, Bytes bytes) {
    if (!buffers.empty() && buffers.back().size() < NWByteLink::joinBelow && bytes.size() < NWByteLink::joinBelow)
        return append(buffers.back(), bytes);
    buffers.push_back(std::move(bytes));
}

}  // namespace

std::shared_ptr<NWByteLink> NWByteLink::dial(QString host, quint16 port, std::shared_ptr<Reachability> reachability) {
    return std::shared_ptr<NWByteLink>(new NWByteLink(Endpoint{std::move(host), port}, std::move(reachability)));
}

std::shared_ptr<NWByteLink> NWByteLink::accepted(qintptr socketDescriptor, ConnectionBudget::Token token,
                                                 std::shared_ptr<Reachability> reachability) {
    return std::shared_ptr<NWByteLink>(new NWByteLink(socketDescriptor, std::move(reachability), std::move(token)));
}

NWByteLink::NWByteLink(std::variant<Endpoint, qintptr> origin, std::shared_ptr<Reachability> reachability,
                       ConnectionBudget::Token token)
    : origin_(std::move(origin)), reachability_(std::move(reachability)), token_(std::move(token)) {}

NWByteLink::~NWByteLink() {
    watch_.reset();
    if (socketStrand_) {
        // First of all the socket goes, on its thread and after the work already waiting there: that work uses
        // this link without holding it (so the link is never destroyed on that thread), and none runs once
        // this returns. The socket's work never waits on anything, so neither does this for long.
        const auto closeSocket = [this] {
            if (!socket_) return;
            socket_->disconnect();
            delete socket_;
            socket_ = nullptr;
        };
        if (socketStrand_->isCurrent()) {
            closeSocket();
        } else if (!QCoreApplication::instance()) {
            // The application is being torn down: event loops may no longer run what is posted to them, so
            // nothing is waited for. The socket's signals are cut (that is safe from any thread) and the
            // socket goes with the process.
            if (socket_) QObject::disconnect(socket_, nullptr, nullptr, nullptr);
        } else {
            std::promise<void> closed;
            socketStrand_->post([&] {
                closeSocket();
                closed.set_value();
            });
            closed.get_future().wait();
        }
        // A thread of its own ends with the strand; a shared one ends with its last user.
        socketStrand_.reset();
    }
    // A descriptor it never took is closed here: nobody else will.
    if (auto* descriptor = std::get_if<qintptr>(&origin_); descriptor && !descriptorTaken_) ::close(int(*descriptor));
    token_.release();  // the socket is closed now
}

void NWByteLink::start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability) {
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    onViability_ = std::move(onViability);
    if (onViability_ && reachability_) {
        watch_ = reachability_->watch([weak = weak_from_this(), queue = queue_](bool viable) {
            queue->post([weak, viable] {
                auto self = weak.lock();
                if (self && !self->cancelled_ && self->onViability_) self->onViability_(viable);
            });
        });
    }
    const bool acceptedSocket = std::holds_alternative<qintptr>(origin_);
    socketStrand_ = Strand::create("farlink.socket", acceptedSocket ? SerialQueue::shared(sharedSocketsLabel)
                                                                    : std::make_shared<SerialQueue>("farlink.socket"));
    onSocketThread([this] { open(); });
}

void NWByteLink::settle() {
    if (!socketStrand_ || !std::holds_alternative<qintptr>(origin_) || settled_) return;
    settled_ = true;
    onSocketThread([this] {
        auto own = std::make_shared<SerialQueue>("farlink.socket");
        // Its notifiers follow it: from here on the socket's events arrive on its own thread, where the
        // strand's next work runs too.
        if (socket_) own->adopt(socket_);
        socketStrand_->moveTo(std::move(own));
    });
}

template <typename Work>
void NWByteLink::later(Queue& queue, Work work) {
    queue.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

template <typename Work>
void NWByteLink::onSocketThread(Work work) {
    socketStrand_->post(std::move(work));
}

// The link's queue.

void NWByteLink::report(ByteLinkState state) {
    bool& reported = state == ByteLinkState::ready ? readyReported_ : failedReported_;
    if (cancelled_ || reported || !onState_) return;
    reported = true;
    onState_(state);
}

void NWByteLink::fail() {
    gaveUp_ = true;
    finishSends(true);
    deliver();
    report(ByteLinkState::failed);
}

void NWByteLink::receive(ReceiveHandler completion) {
    // Never started: there is no queue to answer on later, and nothing will ever arrive.
    if (!queue_) return completion(std::nullopt, true, "the link was never started");
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    pendingReceive_ = std::move(completion);
    // A completion is never called from inside receive. Asked again from within a completion, the loop in
    // deliver serves it; otherwise a later turn of the queue does.
    if (delivering_) return;
    later(*queue_, [](NWByteLink& link) { link.deliver(); });
}

void NWByteLink::deliver() {
    if (delivering_) return;
    delivering_ = true;
    while (pendingReceive_) {
        std::optional<Bytes> chunk;
        bool end = false;
        bool resume = false;
        std::optional<std::string> error;
        {
            std::lock_guard lock(lock_);
            deliverPosted_ = false;
            if (!inbox_.empty()) {
                chunk = std::move(inbox_.front());
                inbox_.pop_front();
                inboxBytes_ -= chunk->size();
                resume = readingPaused_ && inboxBytes_ <= readAhead / 2;
                if (resume) readingPaused_ = false;
            } else if (ended_ || cancelled_) {
                end = true;
                error = error_ ? error_ : cancelled_ ? std::optional<std::string>("cancelled") : std::nullopt;
            }
        }
        if (resume) {
            onSocketThread([this] { readAvailable(); });
        }
        if (chunk) std::exchange(pendingReceive_, nullptr)(std::move(chunk), false, std::nullopt);
        else if (end) std::exchange(pendingReceive_, nullptr)(std::nullopt, true, error);
        else break;
    }
    delivering_ = false;
}

void NWByteLink::send(ByteView bytes, SendCompletion completion) {
    send(Bytes(bytes.begin(), bytes.end()), std::move(completion));
}

void NWByteLink::send(Bytes bytes, SendCompletion completion) {
    if (!queue_) {  // never started: nothing to give the bytes to
        if (completion) completion();
        return;
    }
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    bool givenUp = cancelled_;
    bool flushNow = false;
    bool stalled = false;
    const bool empty = bytes.empty();
    const bool followed = bool(completion);
    {
        std::lock_guard lock(lock_);
        givenUp = givenUp || ended_;
        if (!givenUp && queued_ + bytes.size() - written_ > maxUnsent) {
            // The peer stopped reading: holding more would grow without bound.
            givenUp = stalled = true;
            ended_ = true;
            error_ = std::string(stalledText);
            gaveUp_ = true;
            outbox_.clear();
        }
        if (!givenUp) {
            queued_ += bytes.size();
            // Only a send with a completion is followed: the socket's thread reports its writes only while
            // one waits, which spares this queue a wake-up per write on the bulk paths.
            if (followed) {
                sends_.push_back({queued_, std::move(completion)});
                completionsWaiting_ = sends_.size();
            }
            if (!empty) {
                joinOrAppend(outbox_, std::move(bytes));
                flushNow = !std::exchange(flushPosted_, true);
            }
        }
    }
    if (givenUp) {
        if (completion) queue_->post(std::move(completion));
        if (stalled) {
            onSocketThread([this] {
                writing_.clear();
                socket_->abort();
            });
            later(*queue_, [](NWByteLink& link) { link.fail(); });
        }
        return;
    }
    if (flushNow) onSocketThread([this] { flush(); });
    // An empty send is out as soon as everything before it is: no write will report it.
    if (empty && followed) later(*queue_, [](NWByteLink& link) { link.finishSends(false); });
}

void NWByteLink::finishSends(bool all) {
    std::uint64_t written = 0;
    {
        std::lock_guard lock(lock_);
        writtenPosted_ = false;
        written = written_;
    }
    while (!sends_.empty() && (all || sends_.front().end <= written)) {
        auto completion = std::move(sends_.front().completion);
        sends_.pop_front();
        completion();
    }
    std::lock_guard lock(lock_);
    completionsWaiting_ = sends_.size();
}

std::size_t NWByteLink::unsent() const {
    if (gaveUp_) return 0;
    const std::uint64_t written = written_;  // read first: neither count goes down
    const std::uint64_t queued = queued_;
    return queued > written ? std::size_t(queued - written) : 0;
}

std::optional<LinkTiming> NWByteLink::timing() const {
    const std::int64_t at = timedAt_;
    if ((at == 0 || steadyNanoseconds() - at > nanoseconds(timingAge)) && socketStrand_ && !timingAsked_.exchange(true)) {
        // Refreshing the reading changes nothing the caller sees of the link: it is a cache of the kernel's.
        socketStrand_->post([link = const_cast<NWByteLink*>(this)] { link->readTiming(); });
    }
    if (at == 0) return std::nullopt;
    return LinkTiming{roundTripMicros_ / 1e6, minRoundTripMicros_ / 1e6, double(deliveryRate_.load()),
                      double(carriedRate_.load())};
}

void NWByteLink::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    gaveUp_ = true;
    watch_.reset();
    if (!queue_) return;
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    onSocketThread([this] {
        closing_ = true;  // what was sent before still goes out, then the FIN
        flush();
    });
    auto onState = std::move(onState_);
    onState_ = nullptr;
    onViability_ = nullptr;
    finishSends(true);
    if (onState && !failedReported_) {
        failedReported_ = true;
        queue_->post([onState = std::move(onState)] { onState(ByteLinkState::failed); });
    }
    deliver();
}

// The socket's thread.

void NWByteLink::open() {
    socket_ = new QTcpSocket;
    socket_->setReadBufferSize(qint64(readAhead));  // deleted by the link's destructor, on this thread
    const auto connect = [this](auto signal, auto work) {
        QObject::connect(socket_, signal, socket_, [this, work](auto... arguments) { work(*this, arguments...); });
    };
    connect(&QTcpSocket::connected, [](NWByteLink& link) {
        link.keepUnsentHere();
        link.later(*link.queue_, [](NWByteLink& link) { link.report(ByteLinkState::ready); });
        link.writeOut();  // what was sent while dialling
    });
    connect(&QTcpSocket::readyRead, [](NWByteLink& link) { link.readAvailable(); });
    connect(&QTcpSocket::errorOccurred, [](NWByteLink& link, QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            // An orderly end of the peer's stream: receive reports it once the bytes before it are read.
            link.peerClosed_ = true;
            link.readAvailable();
        } else {
            link.readAvailable();  // what arrived before the error is still received
            link.endStream(link.socket_->errorString().toStdString());
        }
    });
    connect(&QTcpSocket::disconnected, [](NWByteLink& link) {
        link.dropWrites();
        link.peerClosed_ = true;
        link.later(*link.queue_, [](NWByteLink& link) { link.finishSends(true); });  // nothing more goes out
        link.readAvailable();
    });

    if (auto* endpoint = std::get_if<Endpoint>(&origin_)) {
        socket_->connectToHost(endpoint->host, endpoint->port);
        return;
    }
    descriptorTaken_ = true;
    if (socket_->setSocketDescriptor(std::get<qintptr>(origin_))) {
        keepUnsentHere();
        later(*queue_, [](NWByteLink& link) { link.report(ByteLinkState::ready); });
    } else {
        ::close(int(std::get<qintptr>(origin_)));
        endStream(socket_->errorString().toStdString());
    }
}

void NWByteLink::keepUnsentHere() {
    // The kernel would otherwise take megabytes ahead of the peer's reading: unseen by unsent(), so by every
    // sender that waits on it, and a frame or a ping written after them waits seconds on a slow link.
    const int lowWater = kernelUnsent;
    ::setsockopt(int(socket_->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

void NWByteLink::flush() {
    {
        std::lock_guard lock(lock_);
        flushPosted_ = false;
        for (Bytes& bytes : outbox_) joinOrAppend(writing_, std::move(bytes));
        outbox_.clear();
    }
    // While the kernel has no room, the notifier says when it has.
    if (!writable_ || !writable_->isEnabled()) writeOut();
}

void NWByteLink::writeOut() {
    // Qt's own write path is never used: its buffer would copy every byte once more, and a write waiting
    // there would keep its notifier beside this one.
    const auto state = socket_->state();
    const bool dialling = state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState;
    if (dialling && !closing_) return;  // connected writes them out
    if (state != QAbstractSocket::ConnectedState || writesFailed_) dropWrites();
    const int descriptor = int(socket_->socketDescriptor());
    while (!writing_.empty()) {
        std::array<iovec, writeBatch> pieces{};
        std::size_t count = 0;
        for (auto it = writing_.begin(); it != writing_.end() && count < pieces.size(); ++it) {
            const std::size_t from = it == writing_.begin() ? writingOffset_ : 0;
            pieces[count++] = {it->data() + from, it->size() - from};
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!writable_) {
                writable_ = new QSocketNotifier(descriptor, QSocketNotifier::Write, socket_);
                QObject::connect(writable_, &QSocketNotifier::activated, socket_, [this] { writeOut(); });
            }
            writable_->setEnabled(true);
            return;
        }
        if (written < 0) {
            // The connection broke: the socket's read side reports how, as it does for a broken connection
            // with nothing to write.
            writesFailed_ = true;
            dropWrites();
            break;
        }
        addWritten(std::uint64_t(written));
        if (steadyNanoseconds() - timedAt_ > nanoseconds(timingAge)) readTiming();
        for (std::size_t left = std::size_t(written); left > 0;) {
            const std::size_t rest = writing_.front().size() - writingOffset_;
            if (left < rest) {
                writingOffset_ += left;
                break;
            }
            left -= rest;
            writing_.pop_front();
            writingOffset_ = 0;
        }
    }
    if (writable_) writable_->setEnabled(false);
    if (closing_ && writing_.empty()) socket_->close();
}

void NWByteLink::dropWrites() {
    if (writable_) writable_->setEnabled(false);
    std::uint64_t dropped = 0;
    for (const Bytes& bytes : writing_) dropped += bytes.size();
    dropped -= writingOffset_;
    writing_.clear();
    writingOffset_ = 0;
    if (dropped > 0) addWritten(dropped);
}

void NWByteLink::readTiming() {
    timingAsked_ = false;
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    tcp_info info{};
    socklen_t length = sizeof info;
    const int descriptor = int(socket_->socketDescriptor());
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    const std::int64_t now = steadyNanoseconds();
    if (now - rateWindowStart_ > nanoseconds(rateWindow)) {
        rateBefore_ = std::exchange(rateNow_, 0);
        windowBefore_ = std::exchange(rateWindowStart_, now);
        ackedAtWindowBefore_ = std::exchange(ackedAtWindow_, info.tcpi_bytes_acked);
    }
    // Averaged over the last one or two windows, from the start of the one before.
    if (windowBefore_ != 0 && info.tcpi_bytes_acked >= ackedAtWindowBefore_ && now > windowBefore_)
        carriedRate_ = std::uint64_t(double(info.tcpi_bytes_acked - ackedAtWindowBefore_) /
                                     (double(now - windowBefore_) / 1e9));
    // What the peer acknowledged over at least rateSample: a burst of acknowledgements (a loss repaired) inflates
    // it far less than it does the kernel's own delivery rate. The most seen, not the last: a sample taken while
    // little was sent tells less than the path can carry.
    if (ackedAt_ == 0 || info.tcpi_bytes_acked < ackedBytes_) {
        ackedAt_ = now;
        ackedBytes_ = info.tcpi_bytes_acked;
    } else if (now - ackedAt_ >= nanoseconds(rateSample)) {
        const double seconds = double(now - ackedAt_) / 1e9;
        rateNow_ = std::max(rateNow_, std::uint64_t(double(info.tcpi_bytes_acked - ackedBytes_) / seconds));
        ackedAt_ = now;
        ackedBytes_ = info.tcpi_bytes_acked;
    }
    const std::uint64_t rate = std::max(rateNow_, rateBefore_);
    const std::uint32_t lowest = info.tcpi_min_rtt != 0 ? info.tcpi_min_rtt : info.tcpi_rtt;
    // The round trip a byte written now sees: the lowest, or the time what the kernel holds (in flight and unsent)
    // takes to drain at the path's rate, whichever is longer. The smoothed round trip lags the queue by many
    // acknowledgements (it is not renewed at all while nothing is sent), so it stands in only until a rate is known.
    const double held = double(info.tcpi_unacked) * info.tcpi_snd_mss + info.tcpi_notsent_bytes;
    const bool idle = info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0;
    const std::uint32_t drained = rate > 0 ? std::uint32_t(std::min(held / double(rate) * 1e6, 1e9)) : info.tcpi_rtt;
    roundTripMicros_ = idle ? lowest : std::max(drained, lowest);
    minRoundTripMicros_ = lowest;
    deliveryRate_ = rate;
    timedAt_ = now;
    if (rate == 0) return;
    const int lowWater = int(std::clamp<double>(double(rate) * kernelUnsentSeconds, minKernelUnsent, kernelUnsent));
    if (lowWater != kernelLowWater_ &&
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater) == 0)
        kernelLowWater_ = lowWater;
}

void NWByteLink::addWritten(std::uint64_t count) {
    bool post = false;
    {
        std::lock_guard lock(lock_);
        written_ += count;
        post = completionsWaiting_ > 0 && !std::exchange(writtenPosted_, true);
    }
    if (post) later(*queue_, [](NWByteLink& link) { link.finishSends(false); });
}

void NWByteLink::readAvailable() {
    // Reads what Qt holds in chunks of one receive each, up to readAhead bytes ahead of the receives. When
    // full it pauses, and deliver resumes it once half has been taken.
    for (;;) {
        std::size_t room = 0;
        {
            std::lock_guard lock(lock_);
            if (ended_) return;
            const bool available = socket_->bytesAvailable() > 0;
            room = inboxBytes_ < readAhead ? readAhead - inboxBytes_ : 0;
            readingPaused_ = available && room == 0;
            if (!available || room == 0) break;
        }
        std::vector<Bytes> chunks;
        for (qint64 available = 0; room > 0 && (available = socket_->bytesAvailable()) > 0;) {
            Bytes chunk(std::min(std::size_t(available), maxReceive));
            const qint64 read = socket_->read(reinterpret_cast<char*>(chunk.data()), qint64(chunk.size()));
            if (read <= 0) break;
            chunk.resize(std::size_t(read));
            room -= std::min(room, chunk.size());
            chunks.push_back(std::move(chunk));
        }
        if (chunks.empty()) break;
        bool post = false;
        {
            std::lock_guard lock(lock_);
            for (Bytes& chunk : chunks) {
                inboxBytes_ += chunk.size();
                inbox_.push_back(std::move(chunk));
            }
            post = !std::exchange(deliverPosted_, true);
        }
        if (post) later(*queue_, [](NWByteLink& link) { link.deliver(); });
    }
    if (peerClosed_ && socket_->bytesAvailable() <= 0) endStream(std::nullopt);
}

void NWByteLink::endStream(std::optional<std::string> error) {
    {
        std::lock_guard lock(lock_);
        if (ended_) return;
        ended_ = true;
        if (!error_) error_ = error;
    }
    later(*queue_, [failed = error.has_value()](NWByteLink& link) {
        if (failed) return link.fail();
        link.finishSends(true);
        link.deliver();
    });
}

}  // namespace kelderin
