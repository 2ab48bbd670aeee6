#pragma once

#include "Kelderin/link/ByteLink.h"

#include <QUrl>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

class QWebSocket;

namespace kelderin {

// A link through the relay service: one binary WebSocket message per send. Text messages arrive as
// their UTF-8 bytes. The socket is made at start on the link's queue and lives on that queue's thread.
//
// Reports `ready` when open, then `failed` once when the socket closes or fails, unless the owner
// cancelled first; after cancel nothing is reported. A dial or opening handshake that fails ends the link at
// once and aborts its socket. wss addresses use the system's certificate checks, which are never waived. Bytes sent before `ready` or after the end are
// dropped, and their completion runs at once.
class WebSocketByteLink final : public ByteLink, public std::enable_shared_from_this<WebSocketByteLink> {
public:
    // The largest message accepted from the relay; a larger one fails the link.
    static constexpr quint64 maxMessageSize = 1'048'576;
    // Qt reports no failed ping, so a ping without its pong within this time counts as failed.
    // Shorter than the 20 s between the pings of a parked relay socket.
    static constexpr double pingDeadline = 10.0;

    static std::shared_ptr<WebSocketByteLink> create(QUrl url);
    // The same for an address given as text (the relay's room addresses).
    static std::shared_ptr<WebSocketByteLink> create(std::string_view url);
    ~WebSocketByteLink() override;

    const QUrl& url() const { return url_; }

    // onViability is ignored: the relay's socket follows no path of its own.
    void start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability = {}) override;
    void receive(ReceiveHandler completion) override;
    using ByteLink::send;
    void send(ByteView bytes, SendCompletion completion) override;
    // An empty send would be a message of its own: this one waits on the socket's writes instead.
    void afterWrites(SendCompletion completion) override;
    bool keepsSendBoundaries() const override { return true; }
    void cancel() override;
    std::size_t unsent() const override { return unsent_; }

    // Calls the completion on the link queue: true when the pong came back within pingDeadline.
    void ping(std::function<void(bool)> completion);

    // Why the socket ended, for display: "<close code>" or "<close code> <reason>" once it had opened
    // ("1006" when its connection was lost without a close frame); for a dial that failed before (refused,
    // unresolvable, a TLS failure, an HTTP status in answer to the upgrade), the error's text. Nothing
    // while it lives. Readable from any thread.
    std::optional<std::string> closeReason() const;

private:
    struct PendingSend {
        qint64 end;
        SendCompletion completion;
    };
    struct PendingPing {
        std::function<void(bool)> completion;
        std::shared_ptr<QueueTimer> deadline;
    };

    explicit WebSocketByteLink(QUrl url) : url_(std::move(url)) {}
    void open();
    void ended();
    void deliver();
    void finishSends(bool all);
    void finishPing(quint64 id, bool answered);
    void finishPings();

    const QUrl url_;
    std::shared_ptr<Queue> queue_;
    QWebSocket* socket_ = nullptr;
    StateHandler onState_;
    bool ended_ = false;        // set once by cancel; nothing is reported after it
    bool streamEnded_ = false;  // the socket is gone: no message will arrive
    bool closing_ = false;      // a closing handshake began
    bool opened_ = false;       // the opening handshake completed
    bool socketEnded_ = false;  // the socket's end was handled
    bool delivering_ = false;   // deliver's loop runs: a receive asked from a completion waits for it
    std::deque<Bytes> messages_;
    ReceiveHandler pendingReceive_;
    std::deque<PendingSend> sends_;
    qint64 written_ = 0;
    std::atomic<std::size_t> unsent_ = 0;  // the socket's bytesToWrite, kept for other threads
    std::map<quint64, PendingPing> pings_;
    quint64 nextPing_ = 0;

    mutable std::mutex reasonMutex_;  // closeReason is read from other threads
    std::optional<std::string> endReason_;
    bool endedUnopened_ = false;
    std::optional<std::string> error_;
};

}  // namespace kelderin
