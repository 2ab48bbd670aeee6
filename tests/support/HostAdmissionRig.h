#pragma once
// What the admission tests over real sockets dial with: connections from any local address, strangers that send
// nothing or finish the open handshake, and a path that slows the owner's phone down as a far network would.
#include "Dunmere/HostService.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "Kelderin/security/Handshake.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// The rig serves the benchmarks too, so it reports a failed step by throwing rather than through a test macro.
inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// A TCP connection from `from`, which need only be covered by a local route (IP_FREEBIND), to `to`:`port`.
// The connect completes in the kernel before the host accepts it, so it blocks for no time on loopback.
inline std::unique_ptr<QTcpSocket> connectFrom(const QHostAddress& from, const QHostAddress& to, quint16 port) {
    const bool v6 = to.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    const int on = 1;
    ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &on, sizeof on);
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    const auto fill = [&](const QHostAddress& address, quint16 p, sockaddr_storage& out) {
        if (v6) {
            auto* in = reinterpret_cast<sockaddr_in6*>(&out);
            in->sin6_family = AF_INET6;
            in->sin6_port = htons(p);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in->sin6_addr, bytes.c, 16);
            length = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&out);
            in->sin_family = AF_INET;
            in->sin_port = htons(p);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        }
    };
    fill(from, 0, local);
    fill(to, port, remote);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("connect from " + from.toString().toStdString() + ": " + std::strerror(error));
    }
    auto socket = std::make_unique<QTcpSocket>();
    require(socket->setSocketDescriptor(fd), "socket descriptor");
    return socket;
}

// A client hello of a fresh identity, framed: what a stranger sends to finish the open handshake. The host
// answers it whether or not the same hello came before, so one serves many connections.
inline QByteArray strangerHello(kelderin::DeviceIdentity identity) {
    kelderin::Handshake handshake(kelderin::Handshake::Role::client, std::move(identity));
    const kelderin::Bytes frame = kelderin::Framing::encode(handshake.start().encoded());
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
}

// A host on real sockets and real queues with the owner paired under `linkKey`, started in the network namespace
// the caller is in; its remote port one the kernel just had free. Its time is the fakes' clock, which stands
// still, unless another is given (a benchmark's, whose rates must refill as time passes).
inline std::unique_ptr<dunmere::HostService> startSocketHost(dunmere::FakeHostEnvironment& fakes,
                                                             const kelderin::DeviceIdentity& owner,
                                                             const kelderin::Bytes& linkKey,
                                                             kelderin::Clock* clock = nullptr) {
    QTcpServer probe;
    require(probe.listen(QHostAddress::Any, 0), "a free port");
    fakes.defaults->set("remotePort", std::int64_t(probe.serverPort()));
    probe.close();
    dunmere::HostEnvironment env = fakes.environment();
    env.mainQueue = kelderin::Queue::sharedMain();
    env.peerQueue = nullptr;
    if (clock) env.clock = clock;
    env.remoteAccess = std::make_shared<dunmere::RemoteAccess>(std::string(), env.mainQueue, *env.clock);
    auto host = std::make_unique<dunmere::HostService>(env);
    host->trust().add(kelderin::TrustedDevice(owner.publicKey(), "Pixel", kelderin::Date::now(*env.clock), linkKey));
    host->start();
    return host;
}

// The owner's phone: the real client connection over a TCP link.
struct OwnerPhone {
    // A knock is stamped by the host's clock, which the tests hold still.
    OwnerPhone(kelderin::DeviceIdentity identity, const QString& host, std::uint16_t port,
               std::optional<kelderin::Bytes> key, const kelderin::Clock& clock) {
        kelderin::PeerConnection::Mode mode = kelderin::PeerConnection::Open{};
        if (key) mode = kelderin::PeerConnection::StealthClient{*key};
        connection = kelderin::PeerConnection::create(kelderin::NWByteLink::dial(host, port),
                                                      kelderin::Handshake::Role::client, std::move(identity), mode,
                                                      {nullptr, nullptr, &clock});
        connection->onState = [this](kelderin::ConnectionState state) {
            if (state == kelderin::ConnectionState::disconnected || state == kelderin::ConnectionState::failed)
                ended = true;
        };
        connection->onMessage = [this](const kelderin::RemoteMessage& message) {
            if (std::holds_alternative<kelderin::RemoteMessage::Authorized>(message.value)) authorized = true;
        };
        connection->start();
    }
    ~OwnerPhone() {
        connection->onState = nullptr;
        connection->onMessage = nullptr;
        connection->close("done");
    }
    std::shared_ptr<kelderin::PeerConnection> connection;
    bool authorized = false;
    bool ended = false;
};

// Stands between the owner's phone and the host, so that the host sees the phone arrive from `from`. What the
// phone sends is held back `delayMs` per chunk, as over a slow radio, and past the first `passFirst` bytes not
// at all until release.
class SlowPath : public QObject {
public:
    SlowPath(QHostAddress from, QHostAddress host, quint16 port, int delayMs, std::optional<qint64> passFirst)
        : from_(std::move(from)), host_(std::move(host)), port_(port), delayMs_(delayMs), passFirst_(passFirst) {
        require(server_.listen(QHostAddress::LocalHost, 0), "slow path listen");
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            phone_ = server_.nextPendingConnection();
            up_ = connectFrom(from_, host_, port_);
            QObject::connect(up_.get(), &QTcpSocket::readyRead, this, [this] { phone_->write(up_->readAll()); });
            QObject::connect(up_.get(), &QTcpSocket::disconnected, phone_, &QTcpSocket::disconnectFromHost);
            QObject::connect(phone_, &QTcpSocket::readyRead, this, [this] { take(phone_->readAll()); });
            QObject::connect(phone_, &QTcpSocket::disconnected, up_.get(), &QTcpSocket::disconnectFromHost);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    qint64 passed() const { return passed_; }
    void release() {
        passFirst_.reset();
        if (!held_.isEmpty()) send(std::exchange(held_, {}));
    }

private:
    void take(QByteArray bytes) {
        if (passFirst_) {
            const qint64 now = std::max<qint64>(0, std::min<qint64>(*passFirst_ - passed_ - inFlight_, bytes.size()));
            held_ += bytes.mid(now);
            bytes.truncate(now);
        }
        if (!bytes.isEmpty()) send(std::move(bytes));
    }
    void send(QByteArray bytes) {
        inFlight_ += bytes.size();
        QTimer::singleShot(delayMs_, this, [this, bytes] {
            inFlight_ -= bytes.size();
            passed_ += bytes.size();
            if (up_) up_->write(bytes);
        });
    }

    QTcpServer server_;
    QPointer<QTcpSocket> phone_;
    std::unique_ptr<QTcpSocket> up_;
    QHostAddress from_, host_;
    quint16 port_;
    int delayMs_;
    std::optional<qint64> passFirst_;
    QByteArray held_;
    qint64 passed_ = 0, inFlight_ = 0;
};

}  // namespace testsupport
