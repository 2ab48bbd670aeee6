#pragma once

#include "support/Wait.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <map>
#include <memory>
#include <vector>
#include "support/DescriptorServer.h"

namespace testsupport {

// A WebSocket relay on loopback: the two sockets that open the same path are joined, every message of one
// goes to the other as it came (binary or text), and when one side closes the other is closed too.
// Messages from a socket still waiting for its partner are held and delivered on joining.
class RelayFixture {
public:
    RelayFixture() : server_("relay fixture", QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        // The relay forwards what the links send; it must not cut anything off itself.
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            while (auto* socket = server_.nextPendingConnection()) join(socket);
        });
    }
    ~RelayFixture() {
        for (auto* socket : sockets_) {
            socket->disconnect();
            delete socket;
        }
    }

    QUrl url(const QString& room) const {
        return QUrl(QString("ws://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(room));
    }
    // The relay's own sockets, in the order they connected.
    const std::vector<QWebSocket*>& sockets() const { return sockets_; }

private:
    void join(QWebSocket* socket) {
        socket->setMaxAllowedIncomingMessageSize(64 << 20);
        socket->setMaxAllowedIncomingFrameSize(64 << 20);
        sockets_.push_back(socket);
        const QString room = socket->requestUrl().path();
        auto waiting = waiting_.find(room);
        if (waiting == waiting_.end()) {
            waiting_[room] = socket;
            holding_[socket] = QObject::connect(socket, &QWebSocket::binaryMessageReceived, &server_,
                                                [this, socket](const QByteArray& m) { held_[socket].push_back(m); });
            return;
        }
        QWebSocket* other = waiting->second;
        waiting_.erase(waiting);
        QObject::disconnect(holding_[other]);
        for (const QByteArray& m : held_[other]) socket->sendBinaryMessage(m);
        held_.erase(other);
        pair(socket, other);
        pair(other, socket);
    }
    static void pair(QWebSocket* from, QWebSocket* to) {
        QObject::connect(from, &QWebSocket::binaryMessageReceived, to, [to](const QByteArray& m) { to->sendBinaryMessage(m); });
        QObject::connect(from, &QWebSocket::textMessageReceived, to, [to](const QString& m) { to->sendTextMessage(m); });
        QObject::connect(from, &QWebSocket::disconnected, to, [to] { to->close(); });
    }

    QWebSocketServer server_;
    std::vector<QWebSocket*> sockets_;
    std::map<QString, QWebSocket*> waiting_;
    std::map<QWebSocket*, std::vector<QByteArray>> held_;
    std::map<QWebSocket*, QMetaObject::Connection> holding_;
};

// A WebSocket server that completes the opening handshake and then ignores every frame: it never
// answers a ping and never sends a close frame. drop() ends its TCP connections without a close frame.
class SilentWebSocketServer {
public:
    SilentWebSocketServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                sockets_.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { answer(socket); });
            }
        });
    }
    QUrl url() const { return QUrl(QString("ws://127.0.0.1:%1/silent").arg(server_.serverPort())); }
    void drop() {
        for (auto* socket : sockets_) socket->abort();
    }

private:
    static void answer(QTcpSocket* socket) {
        if (socket->property("upgraded").toBool()) {
            socket->readAll();
            return;
        }
        const QByteArray request = socket->peek(socket->bytesAvailable());
        if (!request.contains("\r\n\r\n")) return;
        socket->readAll();
        QByteArray key;
        for (const QByteArray& line : request.split('\n'))
            if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
        socket->setProperty("upgraded", true);
    }

    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;
};

// A server that answers whatever a client first sends with one fixed reply (an HTTP status in place of the
// WebSocket upgrade) and then keeps the connection open, as some proxies and misconfigured servers do.
class StatusServer {
public:
    explicit StatusServer(QByteArray reply) : reply_(std::move(reply)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                sockets_.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (!socket->property("answered").toBool()) socket->write(reply_);
                    socket->setProperty("answered", true);
                });
            }
        });
    }
    QUrl url(const char* scheme = "ws") const {
        return QUrl(QString("%1://127.0.0.1:%2/room").arg(scheme).arg(server_.serverPort()));
    }
    // How many of its connections the client has closed.
    int closedByClient() const {
        int closed = 0;
        for (auto* socket : sockets_) closed += socket->state() == QAbstractSocket::UnconnectedState;
        return closed;
    }
    std::size_t connections() const { return sockets_.size(); }

private:
    QByteArray reply_;
    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;
};

// The relay written with the npm "ws" package (tests/tools, installed by scripts/deps.sh), run by node.
// It runs until this object goes, which closes its standard input.
class NodeRelay {
public:
    NodeRelay() { process_.start("node", {OSTREL_SOURCE_DIR "/tests/tools/ws-relay.js"}); }
    ~NodeRelay() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    // Nothing when the relay did not start; errors() then says why.
    std::optional<QUrl> url(const QString& room) {
        if (!port_) {
            if (!process_.waitForStarted(5000) || !waitFor([&] { return process_.canReadLine(); }, 10000)) return {};
            port_ = process_.readLine().trimmed().toUShort();
        }
        return QUrl(QString("ws://127.0.0.1:%1/%2").arg(port_).arg(room));
    }
    QString errors() { return process_.readAllStandardError(); }

private:
    QProcess process_;
    quint16 port_ = 0;
};


}  // namespace testsupport
