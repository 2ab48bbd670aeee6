#pragma once

#include "Kelderin/link/ByteLink.h"
#include "Kelderin/link/Reachability.h"

#include <QString>
#include <deque>
#include <variant>

class QTcpSocket;

namespace kelderin {

// A TCP link: either dialled to a host and port, or wrapping a connection a listener accepted.
// The socket is made at start on the link's queue and lives on that queue's thread.
//
// States: `ready` once connected; `failed` when the connection fails, is refused, or is cancelled.
// A peer that closes its side ends the stream through receive (after the bytes it sent), not as a state.
class NWByteLink final : public ByteLink, public std::enable_shared_from_this<NWByteLink> {
public:
    // The most one receive returns.
    static constexpr qint64 maxReceive = 65'536;
    // How much Qt buffers from the kernel before it stops reading; beyond it TCP holds the sender back.
    static constexpr qint64 readBufferSize = 1 << 20;

    // Dials host:port at start. Viability follows `reachability` (none: no viability reports).
    static std::shared_ptr<NWByteLink> dial(QString host, quint16 port,
                                            std::shared_ptr<Reachability> reachability = Reachability::system());
    // Takes over a socket descriptor from a listener (on any thread); the link owns it from now on.
    static std::shared_ptr<NWByteLink> accepted(qintptr socketDescriptor,
                                                std::shared_ptr<Reachability> reachability = nullptr);

    ~NWByteLink() override;

    void start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability = {}) override;
    void receive(ReceiveHandler completion) override;
    void send(ByteView bytes, SendCompletion completion) override;
    void cancel() override;

private:
    struct Endpoint {
        QString host;
        quint16 port;
    };
    struct PendingSend {
        qint64 end;  // the count of written bytes at which this send is out
        SendCompletion completion;
    };

    NWByteLink(std::variant<Endpoint, qintptr> origin, std::shared_ptr<Reachability> reachability);
    void open();
    void report(ByteLinkState state);
    void fail(std::string error);
    void deliver();
    void finishSends(bool all);

    std::variant<Endpoint, qintptr> origin_;
    std::shared_ptr<Reachability> reachability_;
    std::shared_ptr<Queue> queue_;
    QTcpSocket* socket_ = nullptr;
    StateHandler onState_;
    ViabilityHandler onViability_;
    std::shared_ptr<void> watch_;
    ReceiveHandler pendingReceive_;
    std::deque<PendingSend> sends_;
    qint64 written_ = 0;
    bool readyReported_ = false;
    bool failedReported_ = false;
    bool ended_ = false;  // no more bytes will arrive
    bool cancelled_ = false;
    bool delivering_ = false;
    std::optional<std::string> error_;
};

}  // namespace kelderin
