#include "Kelderin/link/WebSocketByteLink.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/ByteReader.h"

#include <QWebSocket>
#include <cassert>

namespace kelderin {

std::shared_ptr<WebSocketByteLink> WebSocketByteLink::create(QUrl url) {
    return std::shared_ptr<WebSocketByteLink>(new WebSocketByteLink(std::move(url)));
}

std::shared_ptr<WebSocketByteLink> WebSocketByteLink::create(std::string_view url) {
    return create(QUrl(QString::fromUtf8(url.data(), qsizetype(url.size())), QUrl::StrictMode));
}

WebSocketByteLink::~WebSocketByteLink() {
    if (socket_) {
        // Deleted on its own thread; pending completions are dropped with the link.
        socket_->disconnect();
        socket_->deleteLater();
    }
}

void WebSocketByteLink::start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler) {
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->open();
    });
}

void WebSocketByteLink::open() {
    if (ended_) return;
    socket_ = new QWebSocket;
    // Qt would otherwise accept messages of 2 GiB from the relay.
    socket_->setMaxAllowedIncomingMessageSize(maxMessageSize);
    socket_->setMaxAllowedIncomingFrameSize(maxMessageSize);
    const std::weak_ptr<WebSocketByteLink> weak = weak_from_this();
    QObject::connect(socket_, &QWebSocket::connected, socket_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->opened_ = true;
        if (!self->ended_ && self->onState_) self->onState_(ByteLinkState::ready);
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_, [weak](const QByteArray& message) {
        if (auto self = weak.lock()) {
            self->messages_.push_back(fromQByteArray(message));
            self->deliver();
        }
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [weak](const QString& message) {
        if (auto self = weak.lock()) {
            self->messages_.push_back(fromQByteArray(message.toUtf8()));
            self->deliver();
        }
    });
    QObject::connect(socket_, &QWebSocket::bytesWritten, socket_, [weak](qint64 count) {
        if (auto self = weak.lock()) {
            self->written_ += count;
            self->unsent_ = std::size_t(self->socket_->bytesToWrite());
            self->finishSends(false);
        }
    });
    QObject::connect(socket_, &QWebSocket::pong, socket_, [weak](quint64, const QByteArray& payload) {
        auto self = weak.lock();
        if (!self || payload.size() != 8) return;
        ByteReader in(ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()), std::size_t(payload.size())));
        self->finishPing(in.readUInt64(), true);
    });
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket_, [weak](QAbstractSocket::SocketError) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->reasonMutex_);
            if (!self->error_) self->error_ = self->socket_->errorString().toStdString();
        }
        // A dial or opening handshake that failed: a server that answered the upgrade with an HTTP status
        // may keep the connection open, and Qt would then wait on it for ever. Ended here, once.
        if (!self->opened_) {
            self->socket_->abort();
            self->ended();
        }
    });
    // Qt announces every closing handshake, sent or received, before it ends; a socket that ends
    // without one lost its connection, which RFC 6455 reports as 1006.
    QObject::connect(socket_, &QWebSocket::aboutToClose, socket_, [weak] { if (auto self = weak.lock()) self->closing_ = true; });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [weak] { if (auto self = weak.lock()) self->ended(); });
    socket_->open(url_);
}

void WebSocketByteLink::ended() {
    if (socketEnded_) return;
    socketEnded_ = true;
    {
        std::lock_guard lock(reasonMutex_);
        if (opened_) {
            // Ended without a closing handshake, the socket lost its connection, which RFC 6455 reports as 1006.
            std::string reason = std::to_string(closing_ ? int(socket_->closeCode()) : 1006);
            const QString text = closing_ ? socket_->closeReason() : QString();
            if (!text.isEmpty()) reason.append(" ").append(text.toStdString());
            endReason_ = std::move(reason);
        } else {
            // No close frame can have crossed before the socket opened: its error tells why, whether it was
            // reported before this end or comes after it.
            endedUnopened_ = true;
        }
    }
    streamEnded_ = true;
    unsent_ = 0;
    finishSends(true);
    finishPings();
    deliver();
    if (!ended_) {
        auto onState = onState_;
        cancel();
        if (onState) onState(ByteLinkState::failed);
    }
}

void WebSocketByteLink::receive(ReceiveHandler completion) {
    if (!queue_) return completion(std::nullopt, true, "the link was never started");
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    pendingReceive_ = std::move(completion);
    // Never called from inside receive: asked again from within a completion, the loop in deliver serves it.
    if (delivering_) return;
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void WebSocketByteLink::deliver() {
    if (delivering_) return;
    delivering_ = true;
    while (pendingReceive_ && (!messages_.empty() || streamEnded_)) {
        auto completion = std::exchange(pendingReceive_, nullptr);
        if (!messages_.empty()) {
            Bytes message = std::move(messages_.front());
            messages_.pop_front();
            completion(std::move(message), false, std::nullopt);
        } else {
            completion(std::nullopt, true, closeReason().value_or("closed"));
        }
    }
    delivering_ = false;
}

void WebSocketByteLink::send(ByteView bytes, SendCompletion completion) {
    if (!queue_) {
        if (completion) completion();
        return;
    }
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    if (!socket_ || streamEnded_ || ended_ || socket_->state() != QAbstractSocket::ConnectedState) {
        if (completion) queue_->post(std::move(completion));
        return;
    }
    // Qt frames (and masks) the message into the socket's buffer before returning, so no copy is needed here.
    socket_->sendBinaryMessage(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    const qint64 unsent = socket_->bytesToWrite();
    // Only a send with a completion is remembered: a flood of small messages holds their bytes, not an entry each.
    if (completion) sends_.push_back({written_ + unsent, std::move(completion)});
    unsent_ = std::size_t(unsent);
    if (unsent_ > maxUnsent) {
        // The relay stopped reading: the socket would hold more without bound. Ended as a lost connection.
        {
            std::lock_guard lock(reasonMutex_);
            if (!error_) error_ = std::string(stalledText);
        }
        queue_->post([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->socketEnded_) return;
            self->socket_->abort();
            self->ended();
        });
    }
}

void WebSocketByteLink::afterWrites(SendCompletion completion) {
    if (!queue_) return completion();
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    if (!socket_ || streamEnded_ || ended_) return queue_->post(std::move(completion));
    const qint64 unsent = socket_->bytesToWrite();
    sends_.push_back({written_ + unsent, std::move(completion)});
    // Nothing waits to be written: no write will come to finish it.
    if (unsent == 0) {
        queue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->finishSends(false);
        });
    }
}

void WebSocketByteLink::finishSends(bool all) {
    while (!sends_.empty() && (all || sends_.front().end <= written_)) {
        auto completion = std::move(sends_.front().completion);
        sends_.pop_front();
        completion();
    }
}

void WebSocketByteLink::ping(std::function<void(bool)> completion) {
    if (!queue_) return completion(false);
    assert(queue_->isCurrent());  // the link's contract: called on its queue only
    if (!socket_ || streamEnded_ || ended_) {
        queue_->post([completion = std::move(completion)] { completion(false); });
        return;
    }
    const quint64 id = nextPing_++;
    auto deadline = queue_->postAfter(pingDeadline, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->finishPing(id, false);
    });
    pings_.emplace(id, PendingPing{std::move(completion), std::move(deadline)});
    QByteArray payload(8, '\0');
    BigEndian::store(reinterpret_cast<std::uint8_t*>(payload.data()), id);
    socket_->ping(payload);
}

void WebSocketByteLink::finishPing(quint64 id, bool answered) {
    auto found = pings_.find(id);
    if (found == pings_.end()) return;
    PendingPing ping = std::move(found->second);
    pings_.erase(found);
    ping.deadline->cancel();
    ping.completion(answered);
}

void WebSocketByteLink::finishPings() {
    while (!pings_.empty()) finishPing(pings_.begin()->first, false);
}

void WebSocketByteLink::cancel() {
    assert(!queue_ || queue_->isCurrent());  // the link's contract: called on its queue only
    if (ended_) return;
    ended_ = true;
    onState_ = nullptr;
    unsent_ = 0;
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) socket_->close(QWebSocketProtocol::CloseCodeNormal);
    if (!queue_) return;
    finishSends(true);
    finishPings();
    streamEnded_ = true;
    deliver();
}

std::optional<std::string> WebSocketByteLink::closeReason() const {
    std::lock_guard lock(reasonMutex_);
    if (endReason_) return endReason_;
    if (error_) return error_;
    if (endedUnopened_) return "1006";
    return std::nullopt;
}

}  // namespace kelderin
