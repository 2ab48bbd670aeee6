#include "Kelderin/link/PeerConnection.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/Strand.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/protocol/MessageCodec.h"
#include "Kelderin/security/Stealth.h"

#include <cassert>
#include <type_traits>

namespace kelderin {

namespace {

// The first plaintext byte of a sealed frame: what the rest is.
constexpr std::uint8_t messageKind = 0;
constexpr std::uint8_t videoKind = 1;

// Where a sealed frame's plaintext starts: after the length prefix and the nonce.
constexpr std::size_t sealedPlaintextAt = Framing::headerSize + Crypto::ChaChaPoly::nonceSize;

// Starts a frame to be sealed where it stands (see writeSealed): room for the prefix and the nonce, then the
// kind byte. The caller appends a body of bodySize bytes.
Bytes startSealedFrame(std::uint8_t kind, std::size_t bodySize) {
    Bytes frame(sealedPlaintextAt);
    frame.reserve(sealedPlaintextAt + 1 + bodySize + Crypto::ChaChaPoly::tagSize);
    frame.push_back(kind);
    return frame;
}

using Failure = PeerConnection::Failure;

// A refusal whose cause is known where it is thrown.
class Refused : public Error<Failure> {
public:
    explicit Refused(Failure cause) : Error(cause, std::string(rawValue(cause))) {}
};

HandshakeHello decodeHello(ByteView json) {
    auto hello = HandshakeHello::decode(json);
    if (!hello) throw Refused(Failure::badHello);
    return std::move(*hello);
}

Failure knockFailure(Stealth::KnockRefusal refusal) {
    switch (refusal) {
    case Stealth::KnockRefusal::unknownKey: return Failure::unknownKey;
    case Stealth::KnockRefusal::malformed:
    case Stealth::KnockRefusal::stale:
    case Stealth::KnockRefusal::replayed: return Failure::badKnock;
    }
    return Failure::badKnock;
}

// What each case of an error thrown while handling a received frame ends the connection with. Before the
// handshake the frame was the peer's first message.
Failure failureOf(Failure cause, bool) { return cause; }

Failure failureOf(HandshakeError::Kind kind, bool) {
    switch (kind) {
    case HandshakeError::Kind::badVersion: return Failure::versionMismatch;
    case HandshakeError::Kind::badSignature: return Failure::badSignature;
    case HandshakeError::Kind::badKey:
    case HandshakeError::Kind::wrongOrder: return Failure::badHello;
    }
    return Failure::internalError;
}

Failure failureOf(Framing::FramingError::Kind, bool) { return Failure::oversizedFrame; }

Failure failureOf(CryptoError::Kind kind, bool handshakeDone) {
    switch (kind) {
    case CryptoError::Kind::authenticationFailure:
    case CryptoError::Kind::incorrectParameterSize: return Failure::badTag;
    case CryptoError::Kind::incorrectKeySize:
    case CryptoError::Kind::invalidKey: return handshakeDone ? Failure::internalError : Failure::badHello;
    case CryptoError::Kind::libraryFailure: return Failure::internalError;
    }
    return Failure::internalError;
}

Failure failureOf(SecureSessionError::Kind kind, bool) {
    switch (kind) {
    case SecureSessionError::Kind::outOfOrder: return Failure::unexpectedFrame;
    case SecureSessionError::Kind::counterExhausted: return Failure::internalError;
    }
    return Failure::internalError;
}

Failure failureOf(PeerConnection::ProtocolError::Kind, bool handshakeDone) {
    return handshakeDone ? Failure::unexpectedFrame : Failure::badHello;
}

Failure failureOf(VideoPacket::DecodeError::Kind, bool) { return Failure::unexpectedFrame; }

// The first of the Cases whose Error `caught` is, read through its failureOf; nothing for any other error.
template <typename... Cases>
std::optional<Failure> failureOfAny(const std::exception& caught, bool handshakeDone) {
    std::optional<Failure> failure;
    const auto match = [&]<typename Case>(std::type_identity<Case>) {
        const auto* error = dynamic_cast<const Error<Case>*>(&caught);
        if (error) failure = failureOf(error->kind(), handshakeDone);
        return error != nullptr;
    };
    (void)(match(std::type_identity<Cases>{}) || ...);
    return failure;
}

// The one adapter from what handling a received frame threw to why the connection fails: every error of the
// receive path is listed here, and anything else is a fault of this side.
Failure receiveFailure(bool handshakeDone) {
    try {
        throw;
    } catch (const std::exception& caught) {
        return failureOfAny<Failure, HandshakeError::Kind, Framing::FramingError::Kind, CryptoError::Kind,
                            SecureSessionError::Kind, PeerConnection::ProtocolError::Kind,
                            VideoPacket::DecodeError::Kind>(caught, handshakeDone)
            .value_or(Failure::internalError);
    } catch (...) {
        return Failure::internalError;
    }
}

// A host's connection over a link that follows its queue shakes hands on one of the shared threads, in turn;
// any other gets its own queue at once (a viewer makes one connection at a time).
std::shared_ptr<Strand> handshakeStrand(Handshake::Role role, const ByteLink& link) {
    if (role != Handshake::Role::host || !link.followsItsQueue()) return nullptr;
    static std::atomic<unsigned> turn = 0;
    const unsigned thread = turn++ % PeerConnection::handshakeThreads;
    const std::string label = PeerConnection::handshakesLabel + (thread ? "." + std::to_string(thread) : "");
    return Strand::create("farlink.peer", SerialQueue::shared(label));
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::create(std::shared_ptr<ByteLink> link, Handshake::Role role,
                                                       DeviceIdentity identity, Mode mode, Environment environment) {
    return std::shared_ptr<PeerConnection>(
        new PeerConnection(std::move(link), role, std::move(identity), std::move(mode), std::move(environment)));
}

std::shared_ptr<PeerConnection> PeerConnection::create(qintptr socketDescriptor, Handshake::Role role,
                                                       DeviceIdentity identity, Mode mode, Environment environment) {
    return create(NWByteLink::accepted(socketDescriptor), role, std::move(identity), std::move(mode),
                  std::move(environment));
}

PeerConnection::PeerConnection(std::shared_ptr<ByteLink> link, Handshake::Role role, DeviceIdentity identity,
                               Mode mode, Environment environment)
    : role_(role),
      mode_(std::move(mode)),
      handshakeStrand_(environment.queue ? nullptr : handshakeStrand(role, *link)),
      queue_(environment.queue   ? std::move(environment.queue)
             : handshakeStrand_ ? std::shared_ptr<Queue>(handshakeStrand_)
                                : std::make_shared<SerialQueue>("farlink.peer")),
      mainQueue_(environment.mainQueue ? std::move(environment.mainQueue) : Queue::sharedMain()),
      clock_(environment.clock ? *environment.clock : Clock::system()),
      link_(std::move(link)),
      handshake_(role, std::move(identity)),
      decoder_(role == Handshake::Role::host ? Framing::maxChannelFrame : Framing::maxVideoFrame) {}

PeerConnection::~PeerConnection() {
    if (deadline_) deadline_->cancel();
    if (closeFallback_) closeFallback_->cancel();
}

void PeerConnection::end(ConnectionState state, std::optional<Failure> cause) {
    if (closed_) return;
    closed_ = true;
    if (deadline_) deadline_->cancel();
    if (closeFallback_) closeFallback_->cancel();
    link_->cancel();
    report(state, cause);
}

void PeerConnection::endByHandshakeState(Failure cause) {
    if (session_) end(ConnectionState::disconnected);
    else fail(cause);
}

void PeerConnection::report(ConnectionState state, std::optional<Failure> cause) {
    mainQueue_->post([self = shared_from_this(), state, cause] {
        if (cause) self->failure_ = cause;
        if (self->onState) self->onState(state);
    });
}

void PeerConnection::start() {
    report(ConnectionState::connecting);
    const std::weak_ptr<PeerConnection> weak = weak_from_this();
    ByteLink::ViabilityHandler onViability;
    if (role_ == Handshake::Role::client) {
        onViability = [weak](bool viable) {
            if (auto self = weak.lock()) self->handleViability(viable);
        };
    }
    link_->start(queue_, [weak](ByteLinkState state) {
        if (auto self = weak.lock()) self->handleLinkState(state);
    }, std::move(onViability));
    const double deadline = role_ == Handshake::Role::host ? hostConnectDeadline
                                                           : connectDeadline.value_or(defaultConnectDeadline);
    // Timers run on queue_; the handle is kept there too.
    queue_->post([weak, deadline] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->deadline_ = self->queue_->postAfter(deadline, [weak] {
            auto self = weak.lock();
            if (self && !self->session_) self->fail(Failure::deadline);
        });
    });
}

void PeerConnection::handleLinkState(ByteLinkState state) {
    assert(queue_->isCurrent());  // the contract: link callbacks run on the queue
    if (closed_) return;
    switch (state) {
    case ByteLinkState::ready:
        if (linkReady_) return;  // a link reports ready once; this guards a repeated report all the same
        linkReady_ = true;
        report(ConnectionState::handshaking);
        receiveNext();
        if (role_ == Handshake::Role::client) sendHello();
        return;
    case ByteLinkState::failed:
        endByHandshakeState(Failure::linkFailed);
        return;
    case ByteLinkState::waiting:
        if (role_ == Handshake::Role::client) fail(Failure::linkFailed);
        return;
    }
}

void PeerConnection::handleViability(bool viable) {
    assert(queue_->isCurrent());  // the contract: link callbacks run on the queue
    if (!viable) fail(Failure::linkFailed);
}

void PeerConnection::sendHello() {
    try {
        Bytes hello = handshake_.start().encoded();
        Bytes payload;
        if (auto* stealth = std::get_if<StealthClient>(&mode_)) {
            knock_ = Stealth::knock(hello, stealth->linkKey, clock_.now());
            payload = *knock_;
        } else {
            payload = std::move(hello);
        }
        writeFrame(Framing::encode(payload), {});
    } catch (const std::exception&) {
        fail(Failure::unencodable);
    }
}

void PeerConnection::receiveNext() {
    receiving_ = true;
    link_->receive([weak = weak_from_this()](std::optional<Bytes> bytes, bool isComplete,
                                             std::optional<std::string> error) {
        if (auto self = weak.lock()) self->handleReceived(std::move(bytes), isComplete, error);
    });
}

void PeerConnection::handleReceived(std::optional<Bytes> bytes, bool isComplete,
                                    const std::optional<std::string>& error) {
    assert(queue_->isCurrent());  // the contract: link callbacks run on the queue
    receiving_ = false;
    if (closed_) return;
    if (bytes && !bytes->empty()) {
        if (!heardFrom()) firstHeardAt_ = clock_.monotonic();
        try {
            for (Bytes& frame : decoder_.push(*bytes)) {
                handleFrame(std::move(frame));
                if (closed_) return;  // a bye ended it: the rest of the chunk is not looked at
            }
        } catch (...) {
            const Failure cause = receiveFailure(session_.has_value());
            if (cause == Failure::versionMismatch) versionMismatch_ = true;
            fail(cause);
            return;
        }
    }
    if (error || isComplete) {
        endByHandshakeState(Failure::linkFailed);
        return;
    }
    readOn();
}

void PeerConnection::readOn() {
    if (closed_ || receiving_ || leaving_) return;
    // Once held, reading waits for the low mark: a peer is not read frame by frame at the edge of the high one.
    const bool held = std::exchange(readingHeld_, false);
    if (heldForUnsent(held)) {
        readingHeld_ = true;
        return;
    }
    // Set before held_ is read: the main queue, lowering it past the mark, then finds it and asks again.
    waitsOnHeld_ = true;
    if (held_ > (held ? heldLowWater : heldHighWater)) {
        readingHeld_ = true;
        return;
    }
    waitsOnHeld_ = false;
    receiveNext();
}

bool PeerConnection::heldForUnsent(bool held) {
    if (role_ != Handshake::Role::host || !session_) return false;
    if (unsent() <= (held ? readLowWater : readHighWater)) return false;
    // The link says when what it holds now is out; more may have been sent by then, so it is looked at again.
    if (!std::exchange(drainAsked_, true)) {
        link_->afterWrites([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->drainAsked_ = false;
                self->readOn();
            }
        });
    }
    return true;
}

template <typename Work>
void PeerConnection::postHeld(std::size_t bytes, Work work) {
    const std::size_t cost = bytes + heldItemCost;
    held_ += cost;
    mainQueue_->post([self = shared_from_this(), cost, work = std::move(work)]() mutable {
        work(*self);
        if (self->held_.fetch_sub(cost) - cost <= heldLowWater && self->waitsOnHeld_.exchange(false)) {
            self->queue_->post([weak = self->weak_from_this()] {
                if (auto self = weak.lock()) self->readOn();
            });
        }
    });
}

void PeerConnection::handleFrame(Bytes frame) {
    if (closed_ || leaving_) return;
    if (session_) handleSealedFrame(std::move(frame));
    else handleFirstFrame(frame);
}

void PeerConnection::handleFirstFrame(const Bytes& frame) {
    if (role_ == Handshake::Role::host) {
        std::optional<Bytes> matchedKey;
        HandshakeHello clientHello;
        if (auto* stealth = std::get_if<StealthHost>(&mode_)) {
            const std::vector<Bytes> keys = stealth->linkKeys ? stealth->linkKeys() : std::vector<Bytes>{};
            Stealth::KnockRefusal refusal = Stealth::KnockRefusal::unknownKey;
            auto opened =
                stealth->replay ? Stealth::openKnock(frame, keys, *stealth->replay, clock_.now(), &refusal) : std::nullopt;
            // Every refusal looks the same from outside: nothing is sent, the link just ends.
            if (!opened) throw Refused(knockFailure(refusal));
            clientHello = decodeHello(opened->payload);
            matchedKey = std::move(opened->linkKey);
        } else {
            clientHello = decodeHello(frame);
        }
        Handshake::Response response = handshake_.respond(clientHello);
        Bytes ownHello = response.hello.encoded();
        if (matchedKey) {
            writeFrame(Framing::encode(Stealth::reply(ownHello, *matchedKey, frame)), {});
            std::lock_guard lock(backlogLock_);
            matchedLinkKey_ = std::move(matchedKey);
        } else {
            writeFrame(Framing::encode(ownHello), {});
        }
        establish(std::move(response.session));
        return;
    }

    HandshakeHello hostHello;
    if (auto* stealth = std::get_if<StealthClient>(&mode_)) {
        if (!knock_) throw Refused(Failure::internalError);
        hostHello = decodeHello(Stealth::openReply(frame, stealth->linkKey, *knock_));
    } else {
        hostHello = decodeHello(frame);
    }
    establish(handshake_.finish(hostHello));
}

void PeerConnection::establish(SecureSession session) {
    session_.emplace(std::move(session));
    handshakeDone_ = true;
    if (deadline_) deadline_->cancel();
    // Asked here, on this thread: a device its owner turns away is told so without waiting for the main queue,
    // which a flood of strangers' hellos would otherwise fill with connections waiting to hear it.
    std::optional<Refusal> refusal;
    if (screen) refusal = screen(session_->peerDeviceID(), session_->peerIdentityKey(), matchedLinkKey());
    // A connection of its own making (a viewer's) needs nobody's word to keep its threads; a host's waits for
    // its owner's (settle).
    if (!handshakeStrand_) link_->settle();
    mainQueue_->post([self = shared_from_this(), deviceID = session_->peerDeviceID(),
                      identityKey = session_->peerIdentityKey(), transcript = session_->transcriptHash(), refusal] {
        self->peerDeviceID_ = deviceID;
        self->peerIdentityKey_ = identityKey;
        self->transcriptHash_ = transcript;
        self->refusal_ = refusal;
    });
    if (!refusal) return report(ConnectionState::connected);
    // Nothing more it sends is read: it is on its way out.
    leaving_ = true;
    sayGoodbye(refusal->reason);
}

void PeerConnection::abandon() {
    queue_->post([self = shared_from_this()] {
        if (!self->closed_ && !self->session_) self->fail(Failure::closed);
    });
}

void PeerConnection::settle() {
    queue_->post([self = shared_from_this()] {
        if (self->closed_ || !self->session_) return;
        if (auto strand = std::exchange(self->handshakeStrand_, nullptr))
            strand->moveTo(std::make_shared<SerialQueue>("farlink.peer"));
        self->link_->settle();
    });
}

void PeerConnection::handleSealedFrame(Bytes frame) {
    if (frame.size() <= SecureSession::overhead) throw ProtocolError(ProtocolError::Kind::unexpectedPayload);
    // Opened where it stands: the kind byte and the body take the place of their ciphertext, so a large body
    // needs no buffer of its own.
    const std::span<std::uint8_t> text = session_->openInPlace(frame);
    const std::uint8_t kind = text[0];
    const ByteView body = text.subspan(1);

    if (kind == messageKind) {
        std::optional<RemoteMessage> message;
        try {
            message = MessageCodec::decode(body);
        } catch (const std::exception&) {
            return;  // a message this side cannot read (a newer peer's, say) is dropped; the connection stays
        }
        const bool isBye = std::holds_alternative<RemoteMessage::Bye>(message->value);
        postHeld(body.size(), [message = std::move(*message)](PeerConnection& self) {
            if (self.onMessage) self.onMessage(message);
        });
        if (isBye) end(ConnectionState::disconnected);
        return;
    }
    if (kind == videoKind) {
        if (role_ == Handshake::Role::host) throw ProtocolError(ProtocolError::Kind::unexpectedPayload);
        postHeld(body.size(), [packet = VideoPacket::decode(body)](PeerConnection& self) mutable {
            if (self.onVideo) self.onVideo(std::move(packet));
        });
        return;
    }
    const auto channel = Channel::fromRawValue(kind);
    if (!channel || body.size() > Channel::maxPayload) throw ProtocolError(ProtocolError::Kind::unexpectedPayload);
    // The data moves to the front of the frame's own buffer, which is handed on as it stands.
    const std::size_t size = body.size();
    frame.erase(frame.begin(), frame.begin() + (body.data() - frame.data()));
    frame.resize(size);
    postHeld(size, [channel = *channel, data = std::move(frame)](PeerConnection& self) mutable {
        if (self.onChannel) self.onChannel(channel, std::move(data));
    });
}

void PeerConnection::writeSealed(Bytes frame, ByteLink::SendCompletion completion) {
    frame.resize(frame.size() + Crypto::ChaChaPoly::tagSize);
    const std::size_t payloadSize = frame.size() - Framing::headerSize;
    if (payloadSize > Framing::maxVideoFrame) throw Framing::FramingError(Framing::FramingError::Kind::tooLarge);
    BigEndian::store(frame.data(), static_cast<std::uint32_t>(payloadSize));
    session_->sealInPlace(std::span(frame).subspan(Framing::headerSize));
    writeFrame(std::move(frame), std::move(completion));
}

void PeerConnection::writeFrame(Bytes frame, ByteLink::SendCompletion completion) {
    // A byte stream does not see how its bytes were cut: the frame goes whole, as it stands.
    if (frame.size() <= writeChunk || !link_->keepsSendBoundaries())
        return link_->send(std::move(frame), std::move(completion));
    // Each send is a message of its own (the relay's), which the far end may cap: a large frame goes out in
    // chunks cut from it as it stands, all at once and in order; only the last one's completion matters.
    const ByteView whole(frame);
    for (std::size_t at = 0;;) {
        const ByteView chunk = whole.subspan(at, std::min(whole.size() - at, writeChunk));
        at += chunk.size();
        if (at == whole.size()) return link_->send(chunk, std::move(completion));
        link_->send(chunk, nullptr);
    }
}

void PeerConnection::send(RemoteMessage message) {
    // Laid out here, on the caller's thread, as channel data is: what waits on the queue is then counted in
    // unsent, so a peer that asks and reads nothing is read no further, however small the answers.
    Bytes frame;
    try {
        const Bytes body = MessageCodec::encode(message);
        frame = startSealedFrame(messageKind, body.size());
        append(frame, body);
    } catch (const std::exception&) {
        queue_->post([self = shared_from_this()] {
            if (self->session_ && !self->closed_) self->fail(Failure::unencodable);
        });
        return;
    }
    postSealed(std::move(frame), {});
}

void PeerConnection::sendChannel(Channel channel, ByteView data) {
    if (data.size() > Channel::maxPayload) return;
    // The frame is laid out here, on the caller's thread, so the connection's queue only seals and writes.
    Bytes frame = startSealedFrame(channel.rawValue(), data.size());
    append(frame, data);
    postSealed(std::move(frame), {});
}

void PeerConnection::postSealed(Bytes frame, ByteLink::SendCompletion written, std::function<void()> lost) {
    const std::size_t cost = frame.size() + postedItemCost;
    posted_ += cost;
    queue_->post([self = shared_from_this(), frame = std::move(frame), cost, written = std::move(written),
                  lost = std::move(lost)]() mutable {
        self->posted_ -= cost;
        if (self->session_ && !self->closed_) {
            try {
                self->writeSealed(std::move(frame), std::move(written));
                return;
            } catch (const std::exception&) {
                if (!lost) return self->fail(Failure::unencodable);
            }
        }
        if (lost) lost();
    });
}

void PeerConnection::sendVideo(const VideoPacket& packet) {
    if (role_ != Handshake::Role::host) return;
    Bytes frame = startSealedFrame(videoKind, packet.encodedSize());
    packet.encode(frame);
    if (frame.size() - sealedPlaintextAt - 1 > VideoPacket::maxSize) return;
    {
        std::lock_guard lock(backlogLock_);
        ++videoInFlight_;
    }
    videoBytes_ += frame.size();
    // A frame that cannot go is lost; video never ends the connection.
    const auto finished = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finishVideoWrite();
    };
    postSealed(std::move(frame), finished, finished);
}

void PeerConnection::finishVideoWrite() {
    std::lock_guard lock(backlogLock_);
    --videoInFlight_;
}

int PeerConnection::videoBacklog() const {
    std::lock_guard lock(backlogLock_);
    return videoInFlight_;
}

std::size_t PeerConnection::unsent() const { return posted_ + link_->unsent(); }

std::optional<Bytes> PeerConnection::matchedLinkKey() const {
    std::lock_guard lock(backlogLock_);
    return matchedLinkKey_;
}

void PeerConnection::close(std::string reason) {
    queue_->post([self = shared_from_this(), reason = std::move(reason)] {
        if (self->closed_) return;
        if (!self->session_) return self->fail(Failure::closed);
        self->sayGoodbye(reason);
    });
}

void PeerConnection::sayGoodbye(const std::string& reason) {
    // Both endings hold the connection, so it lives until one of them runs even when its owner has let go;
    // whichever ends it releases the other (end cancels the timer, and the cancelled link runs or drops its send
    // completions).
    auto self = shared_from_this();
    try {
        const Bytes body = MessageCodec::encode(RemoteMessage::Bye{reason});
        Bytes frame = startSealedFrame(messageKind, body.size());
        append(frame, body);
        writeSealed(std::move(frame), [self] { self->endByHandshakeState(Failure::closed); });
    } catch (const std::exception&) {
        return end(ConnectionState::disconnected);
    }
    if (closed_) return;  // a link that had already given up ran the completion at once
    closeFallback_ = queue_->postAfter(1.0, [self] { self->endByHandshakeState(Failure::closed); });
}

}  // namespace kelderin
