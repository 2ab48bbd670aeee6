#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Queue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelderin {

// What a link reports through its state callback; it never travels on the wire.
enum class ByteLinkState { ready, failed, waiting };

// An ordered, reliable byte pipe under one peer connection.
//
// A link is started once, on one queue, and every callback it makes (state, viability, receive and send
// completions) runs on that queue. receive, send and cancel are called on that queue too, after start.
class ByteLink {
public:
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
    virtual void cancel() = 0;
};

}  // namespace kelderin
