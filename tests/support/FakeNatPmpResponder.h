#pragma once

#include "Kelderin/base/Clock.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace testsupport {

// A NAT-PMP router on a loopback address of its own (127.x.y.z, port 5351, so libnatpmp and natpmpc can reach it
// with a forced gateway). It answers public-address and TCP/UDP mapping requests as RFC 6886 lays them out,
// keeps a mapping table (lifetime 0 deletes), and can be told to refuse, grant port 0, report address 0, stay
// silent or restart (epoch back to 0, table emptied). Its epoch follows the clock it is given.
class FakeNatPmpResponder {
public:
    static constexpr std::uint16_t port = 5351;

    struct Request {
        std::uint8_t opcode = 0;  // 0 public address, 1 UDP, 2 TCP
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0;
        std::uint32_t lifetime = 0;
    };

    explicit FakeNatPmpResponder(const kelderin::Clock& clock) : clock_(clock), bootedAt_(clock.monotonic()) {
        // A random loopback address keeps test processes that run side by side apart.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const quint32 low = 1 + QRandomGenerator::global()->bounded(0xFFFFFEu);
            address_ = QHostAddress((127u << 24) | low);
            if (socket_.bind(address_, port)) break;
        }
        if (socket_.state() != QAbstractSocket::BoundState)
            throw std::runtime_error("FakeNatPmpResponder: cannot bind a loopback address on port 5351");
        QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { readRequests(); });
    }

    QString address() const { return address_.toString(); }

    // What the next answers say. The public address is four bytes in network order; {0,0,0,0} reports none.
    std::array<std::uint8_t, 4> publicAddress{203, 0, 113, 7};
    std::uint16_t addressResult = 0;
    std::uint16_t mappingResult = 0;
    std::optional<std::uint16_t> grantedPort;  // none: the port asked for (a request for 0 gets 40000)
    std::optional<std::uint32_t> grantedLifetime;  // none: the lifetime asked for
    bool silent = false;

    void restart() {
        bootedAt_ = clock_.monotonic();
        mappings.clear();
    }
    std::uint32_t epoch() const { return std::uint32_t(clock_.monotonic() - bootedAt_); }

    std::vector<Request> requests;
    std::map<std::uint16_t, std::uint16_t> mappings;  // TCP internal port -> external port

    std::vector<Request> requestsWithOpcode(std::uint8_t opcode) const {
        std::vector<Request> found;
        for (const auto& request : requests)
            if (request.opcode == opcode) found.push_back(request);
        return found;
    }

private:
    static void put16(QByteArray& out, std::uint16_t v) {
        out.append(char(v >> 8));
        out.append(char(v & 0xFF));
    }
    static void put32(QByteArray& out, std::uint32_t v) {
        put16(out, std::uint16_t(v >> 16));
        put16(out, std::uint16_t(v & 0xFFFF));
    }
    static std::uint16_t get16(const QByteArray& in, int at) {
        return std::uint16_t((std::uint8_t(in[at]) << 8) | std::uint8_t(in[at + 1]));
    }

    void readRequests() {
        while (socket_.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket_.receiveDatagram();
            const QByteArray in = datagram.data();
            if (in.size() < 2 || in[0] != 0) continue;
            Request request;
            request.opcode = std::uint8_t(in[1]);
            if (request.opcode == 1 || request.opcode == 2) {
                if (in.size() < 12) continue;
                request.internalPort = get16(in, 4);
                request.externalPort = get16(in, 6);
                request.lifetime = (std::uint32_t(get16(in, 8)) << 16) | get16(in, 10);
            } else if (request.opcode != 0) {
                continue;
            }
            requests.push_back(request);
            if (silent) continue;
            socket_.writeDatagram(answer(request), datagram.senderAddress(), quint16(datagram.senderPort()));
        }
    }

    QByteArray answer(const Request& request) {
        QByteArray out;
        out.append(char(0));
        out.append(char(128 + request.opcode));
        if (request.opcode == 0) {
            put16(out, addressResult);
            put32(out, epoch());
            for (auto byte : publicAddress) out.append(char(byte));
            return out;
        }
        std::uint16_t external = 0;
        std::uint32_t lifetime = 0;
        if (mappingResult == 0) {
            if (request.lifetime == 0) {
                if (request.opcode == 2) mappings.erase(request.internalPort);
            } else {
                external = grantedPort.value_or(request.externalPort ? request.externalPort : 40000);
                lifetime = grantedLifetime.value_or(request.lifetime);
                if (request.opcode == 2 && external != 0) mappings[request.internalPort] = external;
            }
        }
        put16(out, mappingResult);
        put32(out, epoch());
        put16(out, request.internalPort);
        put16(out, external);
        put32(out, lifetime);
        return out;
    }

    const kelderin::Clock& clock_;
    double bootedAt_;
    QHostAddress address_;
    QUdpSocket socket_;
};

}  // namespace testsupport
