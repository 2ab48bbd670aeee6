#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/link/Framing.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelderin {

// What a link reports through its state callback; it never travels on the wire.
enum class ByteLinkState { ready, failed, waiting };

// How the path under a link looks now, as its transport measures it.
struct LinkTiming {
    double roundTrip = 0;     // seconds, what a byte written now would see; the lowest while nothing waits
    double minRoundTrip = 0;  // seconds, the lowest seen
    double deliveryRate = 0;  // bytes a second the peer took lately, the most of them; 0: none measured yet
    // Bytes a second the peer took on average over the last second or two: what the path has shown it carries,
    // which acknowledgements bunched by a slow path's queue do not inflate as they do a short sample; 0: unknown.
    double carriedRate = 0;

    // What the path's queues add to a round trip now.
    double queueDelay() const { return std::max(0.0, roundTrip - minRoundTrip); }
};

// An ordered, reliable byte pipe under one peer connection.
//
// A link is started once, on one queue, and every callback it makes (state, viability, receive and send
// completions) runs on that queue. receive, send and cancel are called on that queue too, after start.
//
// A link holds what it was given until the socket takes it, and no more than maxUnsent: a send that takes
// it past that fails the link (the peer stopped reading), which drops the bytes held, reports `failed` on
// the link's queue and ends the receive with an error, as any broken connection does.
class ByteLink {
public:
    // A few of the largest frames. What a connection sends is bounded well below it while its peer reads:
    // a file keeps at most three 4 MiB blocks unverified, video three frames in flight, and every other
    // sender waits while more than about 1 MiB is unsent.
    static constexpr std::size_t maxUnsent = 8 * Framing::maxVideoFrame;
    static constexpr std::string_view stalledText = "the peer stopped reading";

    using StateHandler = std::function<void(ByteLinkState)>;
    // true while the path is usable.
    using ViabilityHandler = std::function<void(bool viable)>;
    // (bytes or nothing, the stream is complete, an error text or nothing).
    using ReceiveHandler =
        std::function<void(std::optional<Bytes> bytes, bool isComplete, std::optional<std::string> error)>;
    using SendCompletion = std::function<void()>;

    virtual ~ByteLink() = default;

    virtual void start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability = {}) = 0;
    // One read: calls the completion once, when bytes, the end of the stream or an error arrive.
    virtual void receive(ReceiveHandler completion) = 0;
    // The link has taken its own copy of the bytes when send returns, so a caller may hand it slices of a
    // buffer it keeps. The completion runs once the bytes have been written out, or the link has given up
    // on them; it carries no error (failures surface through the state callback and receive).
    virtual void send(ByteView bytes, SendCompletion completion) = 0;
    // The same, for bytes the caller gives away: a link that hands them to another thread takes them as
    // they are instead of copying.
    virtual void send(Bytes bytes, SendCompletion completion) { send(ByteView(bytes), std::move(completion)); }
    // Runs the completion once every byte sent before it has been written out, or the link has given them up;
    // puts nothing on the wire. On a byte stream an empty send is just that; a link that would carry an empty
    // send as a message of its own says otherwise.
    virtual void afterWrites(SendCompletion completion) { send(ByteView(), std::move(completion)); }
    virtual void cancel() = 0;
    // The connection over this link has completed its handshake and its peer is wanted. A link that served it
    // on threads shared with strangers may take threads of its own now; called on the link's queue, once.
    virtual void settle() {}
    // True where every callback of the link reaches it through a post to the queue it was started on, so
    // that queue may hand its work to another thread between two items; false where a callback runs on the
    // thread the link's objects were made on.
    virtual bool followsItsQueue() const { return false; }
    // True where each send travels as a message of its own (the relay's WebSocket), whose size the far end
    // may cap; false for a byte stream, which does not keep the cuts between sends at all.
    virtual bool keepsSendBoundaries() const { return false; }
    // Bytes taken by send and not yet written to the socket (nothing once the link has given them up).
    // Read from any thread.
    virtual std::size_t unsent() const = 0;
    // The transport's own reading of the path; none where it measures nothing (a WebSocket through the relay).
    // Read from any thread; a reading may be a few milliseconds old.
    virtual std::optional<LinkTiming> timing() const { return std::nullopt; }
};

}  // namespace kelderin
