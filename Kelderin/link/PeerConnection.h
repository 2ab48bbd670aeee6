#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/base/RawValue.h"
#include "Kelderin/link/ByteLink.h"
#include "Kelderin/link/FrameDecoder.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/protocol/ConnectionState.h"
#include "Kelderin/protocol/RemoteMessage.h"
#include "Kelderin/protocol/VideoPacket.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/Handshake.h"
#include "Kelderin/security/ReplayGuard.h"

#include <QtGlobal>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelderin {

class Strand;

// Why a peer connection ended with `failed`, for its owner's own log: the peer is told nothing of it.
enum class ConnectionFailure {
    badKnock,         // host: a first frame too short for a knock, a stale knock or a replayed one
    unknownKey,       // host: a first frame that no paired device's link key opens
    badHello,         // a first frame that is no hello, a hello with a malformed key, or one out of order
    badSignature,     // a hello not signed by the identity key it names
    versionMismatch,  // a peer of another protocol version
    deadline,         // the handshake did not complete in time
    oversizedFrame,   // a frame announced larger than this side accepts
    badTag,           // a sealed frame, or the reply to our knock, that does not open under its key
    unexpectedFrame,  // a frame this side never takes: an unknown kind, video to a host, a malformed or
                      // oversized video packet, channel data over the cap, a frame out of order
    linkFailed,       // the link failed, waited or lost its path, or its stream ended, before the handshake
    unencodable,      // a message or hello of our own that could not be encoded, sealed or framed
    closed,           // closed by its owner before the handshake
    internalError,    // a fault of this side (a cryptographic library failure, memory)
};

constexpr auto rawValues(ConnectionFailure*) {
    using F = ConnectionFailure;
    return std::array{
        std::pair{F::badKnock, std::string_view("bad knock")},
        std::pair{F::unknownKey, std::string_view("unknown key")},
        std::pair{F::badHello, std::string_view("bad hello")},
        std::pair{F::badSignature, std::string_view("bad signature")},
        std::pair{F::versionMismatch, std::string_view("version mismatch")},
        std::pair{F::deadline, std::string_view("deadline")},
        std::pair{F::oversizedFrame, std::string_view("oversized frame")},
        std::pair{F::badTag, std::string_view("bad tag")},
        std::pair{F::unexpectedFrame, std::string_view("unexpected frame")},
        std::pair{F::linkFailed, std::string_view("link failed")},
        std::pair{F::unencodable, std::string_view("unencodable")},
        std::pair{F::closed, std::string_view("closed")},
        std::pair{F::internalError, std::string_view("internal error")},
    };
}

// Where a peer connection runs and what time it reads; tests give manual queues and a fake clock.
struct PeerConnectionEnvironment {
    // None: a new serial queue labelled "farlink.peer". For a host over a link that follows its queue, that
    // queue is made only when its owner admits the peer (settle): until then the connection's work runs in order
    // on one thread shared by every connection still shaking hands or being turned away, so a stranger costs no
    // thread.
    std::shared_ptr<Queue> queue;
    std::shared_ptr<Queue> mainQueue;  // none: the Qt main thread
    const Clock* clock = nullptr;      // none: the system clock
};

// One secured, framed conversation between a host and a viewer over one byte link: the handshake (inside the
// silent-host knock when asked), then control messages, video (host to viewer) and channel data in sealed
// frames. Its own work runs on one private serial queue; everything it reports reaches the owner on the
// main queue, in the order it arose.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    // The client knocks with this 32-byte link key and expects a reply bound to its knock.
    struct StealthClient {
        Bytes linkKey;
    };
    // The host expects a knock. linkKeys is called once, on the connection's queue, when the knock arrives,
    // and may be called from any thread; replay is the host's guard shared by all its connections.
    struct StealthHost {
        std::function<std::vector<Bytes>()> linkKeys;
        std::shared_ptr<ReplayGuard> replay;
    };
    // Hellos travel as plain JSON frames.
    struct Open {};
    using Mode = std::variant<StealthClient, StealthHost, Open>;

    enum class ProtocolErrorKind { unexpectedPayload };

    class ProtocolError : public Error<ProtocolErrorKind> {
    public:
        explicit ProtocolError(Kind kind) : Error(kind, "unexpected payload") {}
    };

    using Environment = PeerConnectionEnvironment;
    using Failure = ConnectionFailure;

    static constexpr double hostConnectDeadline = 8.0;
    static constexpr double defaultConnectDeadline = 10.0;
    // The largest chunk handed to one send of a link that keeps each send a message of its own (a relay
    // message); a byte stream takes each frame whole.
    static constexpr std::size_t writeChunk = 131'072;
    // The threads host connections share while they shake hands and until admitted (the first is labelled so,
    // the others with a suffix): a few, so that strangers' hellos use the cores a flood leaves idle, and no more
    // however many strangers come.
    static constexpr const char* handshakesLabel = "farlink.handshakes";
    static constexpr unsigned handshakeThreads = 4;

    static std::shared_ptr<PeerConnection> create(std::shared_ptr<ByteLink> link, Handshake::Role role,
                                                  DeviceIdentity identity, Mode mode, Environment environment = {});
    // Wraps a socket a listener accepted in a TCP link.
    static std::shared_ptr<PeerConnection> create(qintptr socketDescriptor, Handshake::Role role,
                                                  DeviceIdentity identity, Mode mode, Environment environment = {});
    ~PeerConnection();

    // Set on the main queue, before start. Each is read when its post runs, so one removed or replaced in
    // the meantime is not called with what was posted before.
    std::function<void(ConnectionState)> onState;
    std::function<void(const RemoteMessage&)> onMessage;
    std::function<void(VideoPacket)> onVideo;  // client only
    std::function<void(Channel, Bytes)> onChannel;
    // Host: why its owner would turn the peer away, asked on the connection's own thread the moment the handshake
    // completes, with the peer's device ID, its identity key and the link key its knock opened under (none in open
    // mode). A refusal goes to the peer in a `bye` with its reason, as close does, and the owner hears
    // `disconnected` (see refusal()) where it would have heard `connected`; none lets the owner decide. Set before
    // start; called from that thread, so whatever it reads must be safe to read there.
    struct Refusal {
        std::string reason;  // in the bye
        std::string note;    // for the owner's log; empty for none
    };
    std::function<std::optional<Refusal>(const std::string& deviceID, ByteView identityKey,
                                         const std::optional<Bytes>& linkKey)>
        screen;
    // Client connect time-out in seconds; none means defaultConnectDeadline. A host always uses 8 seconds.
    std::optional<double> connectDeadline;

    Handshake::Role role() const { return role_; }
    // Set before `failed` is reported when the peer speaks another protocol version.
    bool versionMismatch() const { return versionMismatch_; }
    // Why the connection failed: read on the main queue, set there before `failed` is reported; nothing
    // before that and for a connection that ended `disconnected`.
    const std::optional<Failure>& failure() const { return failure_; }
    // Read on the main queue; set there before `connected` is reported.
    const std::optional<std::string>& peerDeviceID() const { return peerDeviceID_; }
    const std::optional<Bytes>& peerIdentityKey() const { return peerIdentityKey_; }
    const std::optional<Bytes>& transcriptHash() const { return transcriptHash_; }
    // Why the screen turned the peer away: read on the main queue, set there before `disconnected` is reported.
    const std::optional<Refusal>& refusal() const { return refusal_; }

    // Called once, after the callbacks are set.
    void start();
    // The following may be called from any thread.
    // Sent once the handshake has completed; dropped before it and after the end.
    void send(RemoteMessage message);
    // Data over Channel::maxPayload is dropped here, and the connection stays up.
    void sendChannel(Channel channel, ByteView data);
    // Host only; a packet over VideoPacket::maxSize is dropped here. A video error never ends the connection.
    void sendVideo(const VideoPacket& packet);
    // Video frames accepted by sendVideo whose write has not finished.
    int videoBacklog() const;
    // Bytes of every video frame sendVideo has accepted so far: what the picture uses of the link, for those that
    // share it. May be read from any thread.
    std::uint64_t videoBytes() const { return videoBytes_; }
    // Bytes accepted by send, sendChannel and sendVideo and not yet written to the socket, wherever they wait:
    // each frame still on the connection's queue counts postedItemCost beside its bytes, for its queue entry, its
    // closure and its own buffer (a few hundred bytes, counted generously), so that a flood of the smallest answers
    // stops the reading long before it adds up. A sender that can wait (terminal output, previews) holds back while
    // more than unsentBound is unsent; the link ends a peer that lets ByteLink::maxUnsent pile up.
    std::size_t unsent() const;
    static constexpr std::size_t unsentBound = 1 << 20;
    static constexpr std::size_t postedItemCost = 1024;
    // Back-pressure on what the peer sends. A host reads no more of a peer's frames while more than
    // readHighWater waits to be written to it (the answers of a peer that sends and does not read pile up
    // nowhere else), and reads on once it is down to readLowWater: above what its own senders keep while the
    // peer reads (a file's three blocks, video's frames, every other sender's 1 MiB), below ByteLink::maxUnsent.
    // A client never waits on its own backlog: were both ends to wait for the other to read, neither would.
    static constexpr std::size_t readHighWater = 16 << 20;
    static constexpr std::size_t readLowWater = 8 << 20;
    // Either side reads no more while more than heldHighWater of what it received waits for the main queue,
    // and reads on at heldLowWater. Each message or piece of channel data counts its bytes and heldItemCost, so
    // no more than about 64 requests wait there: their answers, not made yet, are in no backlog a host looks at.
    static constexpr std::size_t heldHighWater = 4 << 20;
    static constexpr std::size_t heldLowWater = 2 << 20;
    static constexpr std::size_t heldItemCost = 64 << 10;
    // How the path looks to the link's transport (see ByteLink::timing); none where it measures nothing. May be
    // read from any thread.
    std::optional<LinkTiming> timing() const { return link_->timing(); }
    // When the first byte arrived from the peer, on the clock's monotonic time: its handshake began then. None
    // before. May be read from any thread.
    std::optional<double> firstHeardAt() const {
        const double at = firstHeardAt_;
        return std::isnan(at) ? std::nullopt : std::optional(at);
    }
    bool heardFrom() const { return firstHeardAt().has_value(); }
    // Whether the handshake has completed, set on the connection's own thread the moment it does, before
    // `connected` is posted. May be read from any thread.
    bool handshakeDone() const { return handshakeDone_; }
    // Host: its owner admitted the peer. The connection leaves the thread it shared with everyone still shaking
    // hands for threads of its own, for the throughput of a session; one turned away never takes any. May be
    // called from any thread, once the handshake has completed.
    void settle();
    // Host: the link key under which the client's knock opened; none in open mode.
    std::optional<Bytes> matchedLinkKey() const;
    // Host: ends a connection still shaking hands, as close does; one whose handshake completed before this
    // reaches its thread carries on, and its owner hears `connected` as usual. May be called from any thread.
    void abandon();
    // Ends politely: after the handshake a `bye` with the reason goes out first; the connection ends when it
    // has been written or after one second, whichever comes first. It stays alive until then even when its
    // owner lets go of it at once, so a closing window still says goodbye.
    void close(std::string reason);

private:
    PeerConnection(std::shared_ptr<ByteLink> link, Handshake::Role role, DeviceIdentity identity, Mode mode,
                   Environment environment);

    void end(ConnectionState state, std::optional<Failure> cause = std::nullopt);
    void fail(Failure cause) { end(ConnectionState::failed, cause); }
    // `disconnected` after the handshake, else failed for this cause.
    void endByHandshakeState(Failure cause);
    void report(ConnectionState state, std::optional<Failure> cause = std::nullopt);
    void handleLinkState(ByteLinkState state);
    void handleViability(bool viable);
    void sendHello();
    void receiveNext();
    // Asks the link for more unless what waits for the peer or for the main queue is over its mark; then it
    // asks again once that has drained.
    void readOn();
    bool heldForUnsent(bool held);
    // Hands work for the owner to the main queue, counted as held until it runs there.
    template <typename Work>
    void postHeld(std::size_t bytes, Work work);
    void handleReceived(std::optional<Bytes> bytes, bool isComplete, const std::optional<std::string>& error);
    void handleFrame(Bytes frame);
    void handleFirstFrame(const Bytes& frame);
    void handleSealedFrame(Bytes frame);
    void establish(SecureSession session);
    // After the handshake: a `bye` with the reason, then the end once it is written or after a second.
    void sayGoodbye(const std::string& reason);
    // Seals where it stands a frame laid out as room for the length prefix and the nonce, then the plaintext;
    // then writes it.
    void writeSealed(Bytes frame, ByteLink::SendCompletion completion);
    // Hands a frame laid out on the caller's thread to the connection's queue to be sealed and written, counted
    // in unsent until it is. `written` runs once it is out; `lost`, when given, runs instead if it cannot go
    // (else a frame that cannot be sealed ends the connection).
    void postSealed(Bytes frame, ByteLink::SendCompletion written, std::function<void()> lost = {});
    // Writes a whole frame, length prefix included.
    void writeFrame(Bytes frame, ByteLink::SendCompletion completion);
    void finishVideoWrite();

    const Handshake::Role role_;
    const Mode mode_;
    // Set while queue_ runs on the shared handshake thread (it is queue_ then); it moves to a queue of its own
    // at settle. Read and cleared on queue_ only.
    std::shared_ptr<Strand> handshakeStrand_;
    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<Queue> mainQueue_;
    const Clock& clock_;
    const std::shared_ptr<ByteLink> link_;

    // On queue_ only.
    Handshake handshake_;
    std::optional<SecureSession> session_;
    FrameDecoder decoder_;
    bool closed_ = false;
    bool linkReady_ = false;
    std::optional<Bytes> knock_;
    std::shared_ptr<QueueTimer> deadline_;
    std::shared_ptr<QueueTimer> closeFallback_;
    bool receiving_ = false;      // a receive waits on the link
    bool readingHeld_ = false;    // no receive was asked for: a backlog is over its mark
    bool drainAsked_ = false;     // the link will say when what it holds now has been written
    bool leaving_ = false;        // turned away by the screen: its goodbye is on its way, nothing more is read

    std::atomic<bool> versionMismatch_ = false;
    std::atomic<bool> handshakeDone_ = false;
    std::atomic<double> firstHeardAt_ = std::numeric_limits<double>::quiet_NaN();

    // On the main queue only.
    std::optional<Failure> failure_;
    std::optional<std::string> peerDeviceID_;
    std::optional<Bytes> peerIdentityKey_;
    std::optional<Bytes> transcriptHash_;
    std::optional<Refusal> refusal_;

    // What frames laid out on a caller's thread and not yet handed to the link cost (see postedItemCost).
    std::atomic<std::size_t> posted_ = 0;
    // What was received and posted to the main queue and has not run there (see heldItemCost); whether reading
    // waits for it to drain, so the main queue asks for it again.
    std::atomic<std::size_t> held_ = 0;
    std::atomic<bool> waitsOnHeld_ = false;
    std::atomic<std::uint64_t> videoBytes_ = 0;

    mutable std::mutex backlogLock_;  // guards videoInFlight_ and matchedLinkKey_ only
    int videoInFlight_ = 0;
    std::optional<Bytes> matchedLinkKey_;
};

}  // namespace kelderin
