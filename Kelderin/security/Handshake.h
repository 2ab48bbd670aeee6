#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/HandshakeHello.h"
#include "Kelderin/security/SecureSession.h"

namespace kelderin {

enum class HandshakeErrorKind { badVersion, badKey, badSignature, wrongOrder };

class HandshakeError : public Error<HandshakeErrorKind> {
public:
    explicit HandshakeError(Kind kind);
};

// The two-message signed handshake. The client sends its hello (start), the host verifies it and answers
// with its own (respond), the client verifies that (finish). Each hello signs the running transcript, and
// both sides derive the session keys from an X25519 secret and the transcript's hash. Used on one queue only.
class Handshake {
public:
    enum class Role { client, host };

    struct Response {
        HandshakeHello hello;
        SecureSession session;
    };

    // A fresh ephemeral key; the transcript starts with the transcript seed.
    Handshake(Role role, DeviceIdentity identity);

    // Client: this side's hello; wrongOrder unless a client that has not sent one yet.
    HandshakeHello start();
    // Host: verifies the client's hello, answers it and derives the session; wrongOrder unless a host that
    // has not answered yet.
    Response respond(const HandshakeHello& clientHello);
    // Client: verifies the host's hello and derives the session; wrongOrder unless a client that has started.
    SecureSession finish(const HandshakeHello& hostHello);

    // The steps the three calls above are made of; they check no order themselves.
    HandshakeHello makeHello();
    void verify(const HandshakeHello& hello);
    SecureSession deriveSession(const HandshakeHello& hello) const;

    Role role() const { return role_; }
    bool sentHello() const { return sentHello_; }
    const Bytes& transcript() const { return transcript_; }

private:
    Role role_;
    DeviceIdentity identity_;
    Crypto::X25519PrivateKey ephemeral_;
    Bytes transcript_;
    bool sentHello_ = false;
};

}  // namespace kelderin
