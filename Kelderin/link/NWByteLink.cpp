#include "Kelderin/link/NWByteLink.h"

#include <QTcpSocket>
#include <QThread>
#include <unistd.h>

namespace kelderin {

std::shared_ptr<NWByteLink> NWByteLink::dial(QString host, quint16 port, std::shared_ptr<Reachability> reachability) {
    return std::shared_ptr<NWByteLink>(new NWByteLink(Endpoint{std::move(host), port}, std::move(reachability)));
}

std::shared_ptr<NWByteLink> NWByteLink::accepted(qintptr socketDescriptor, std::shared_ptr<Reachability> reachability) {
    return std::shared_ptr<NWByteLink>(new NWByteLink(socketDescriptor, std::move(reachability)));
}

NWByteLink::NWByteLink(std::variant<Endpoint, qintptr> origin, std::shared_ptr<Reachability> reachability)
    : origin_(std::move(origin)), reachability_(std::move(reachability)) {}

NWByteLink::~NWByteLink() {
    watch_.reset();
    if (socket_) {
        // The socket belongs to the queue's thread: it is deleted there, by its event loop or as the thread ends.
        socket_->disconnect();
        socket_->deleteLater();
    } else if (auto* descriptor = std::get_if<qintptr>(&origin_)) {
        ::close(int(*descriptor));  // never started: nobody else will close it
    }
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
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->open();
    });
}

void NWByteLink::open() {
    if (cancelled_) return;
    socket_ = new QTcpSocket;
    socket_->setReadBufferSize(readBufferSize);
    // The link hands its socket to deleteLater, which is delivered through the application; a socket still
    // here when its thread ends (the application gone first, at quit) is deleted there and then.
    QObject::connect(QThread::currentThread(), &QThread::finished, socket_, [socket = socket_] { delete socket; },
                     Qt::DirectConnection);
    const std::weak_ptr<NWByteLink> weak = weak_from_this();
    QObject::connect(socket_, &QTcpSocket::connected, socket_, [weak] {
        if (auto self = weak.lock()) self->report(ByteLinkState::ready);
    });
    QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [weak] {
        if (auto self = weak.lock()) self->deliver();
    });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, [weak](qint64 count) {
        if (auto self = weak.lock()) {
            self->written_ += count;
            self->finishSends(false);
        }
    });
    QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_, [weak](QAbstractSocket::SocketError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error == QAbstractSocket::RemoteHostClosedError) {
            // An orderly end of the peer's stream: receive reports it once the bytes before it are read.
            self->ended_ = true;
            self->deliver();
        } else {
            self->fail(self->socket_->errorString().toStdString());
        }
    });
    QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [weak] {
        if (auto self = weak.lock()) {
            self->ended_ = true;
            self->finishSends(true);
            self->deliver();
        }
    });

    if (auto* endpoint = std::get_if<Endpoint>(&origin_)) {
        socket_->connectToHost(endpoint->host, endpoint->port);
    } else if (socket_->setSocketDescriptor(std::get<qintptr>(origin_))) {
        report(ByteLinkState::ready);
    } else {
        ::close(int(std::get<qintptr>(origin_)));
        fail(socket_->errorString().toStdString());
    }
}

void NWByteLink::report(ByteLinkState state) {
    bool& reported = state == ByteLinkState::ready ? readyReported_ : failedReported_;
    if (cancelled_ || reported || !onState_) return;
    reported = true;
    onState_(state);
}

void NWByteLink::fail(std::string error) {
    if (!error_) error_ = std::move(error);
    ended_ = true;
    finishSends(true);
    deliver();
    report(ByteLinkState::failed);
}

void NWByteLink::receive(ReceiveHandler completion) {
    pendingReceive_ = std::move(completion);
    // A completion is never called from inside receive. Asked again from within a completion, the loop in
    // deliver serves it; otherwise a later turn of the queue does.
    if (delivering_) return;
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void NWByteLink::deliver() {
    if (delivering_) return;
    delivering_ = true;
    while (pendingReceive_) {
        const qint64 available = socket_ ? socket_->bytesAvailable() : 0;
        if (available > 0) {
            Bytes bytes(std::size_t(std::min(available, maxReceive)));
            const qint64 read = socket_->read(reinterpret_cast<char*>(bytes.data()), qint64(bytes.size()));
            bytes.resize(std::size_t(std::max<qint64>(read, 0)));
            std::exchange(pendingReceive_, nullptr)(std::move(bytes), false, std::nullopt);
        } else if (ended_) {
            std::exchange(pendingReceive_, nullptr)(std::nullopt, true, error_);
        } else {
            break;
        }
    }
    delivering_ = false;
}

void NWByteLink::send(ByteView bytes, SendCompletion completion) {
    if (!completion) completion = [] {};
    if (!queue_) return completion();  // never started: nothing to give the bytes to
    if (!socket_ || ended_ || cancelled_ ||
        socket_->write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) < 0) {
        queue_->post(std::move(completion));  // given up
        return;
    }
    // Everything ahead of these bytes and the bytes themselves are in the write buffer now.
    sends_.push_back({written_ + socket_->bytesToWrite(), std::move(completion)});
}

void NWByteLink::finishSends(bool all) {
    while (!sends_.empty() && (all || sends_.front().end <= written_)) {
        auto completion = std::move(sends_.front().completion);
        sends_.pop_front();
        completion();
    }
}

void NWByteLink::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    watch_.reset();
    if (!queue_) return;
    ended_ = true;
    if (!error_) error_ = "cancelled";
    if (socket_) socket_->close();  // written bytes still go out, then the FIN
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

}  // namespace kelderin
