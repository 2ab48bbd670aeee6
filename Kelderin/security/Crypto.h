#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// The one place that calls OpenSSL. Every handle is owned by a unique_ptr with its free function, and no
// message of an error carries key material.
namespace kelderin {

enum class CryptoErrorKind {
    incorrectKeySize,        // a key of the wrong length
    incorrectParameterSize,  // a nonce, sealed box or output length of the wrong size
    authenticationFailure,   // a sealed box that does not open under this key and associated data
    invalidKey,              // bytes that do not form a key, or a key agreement with a bad point
    libraryFailure,          // OpenSSL refused an operation that should not fail
};

class CryptoError : public Error<CryptoErrorKind> {
public:
    CryptoError(Kind kind, const char* what) : Error(kind, what) {}
};

namespace Crypto {

struct OpenSslFree {
    void operator()(EVP_PKEY* p) const;
    void operator()(EVP_MD_CTX* p) const;
    void operator()(EVP_CIPHER_CTX* p) const;
};

constexpr std::size_t sha256Size = 32;

Bytes sha256(ByteView data);

// Incremental SHA-256, for data that arrives in pieces (files, transcripts).
class Sha256 {
public:
    Sha256();
    void update(ByteView data);
    // The digest; the hasher starts over afterwards.
    Bytes finish();

private:
    std::unique_ptr<EVP_MD_CTX, OpenSslFree> ctx_;
};

Bytes hmacSha256(ByteView key, ByteView data);

// RFC 5869. An empty salt is the same as 32 zero bytes; length is 1 to 8160 bytes.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

// Compares in time that depends on the lengths only.
bool equalConstantTime(ByteView a, ByteView b);

// Wipes memory that held a secret, in a way the compiler cannot drop.
void cleanse(std::span<std::uint8_t> secret);

// X25519 key agreement (RFC 7748).
class X25519PrivateKey {
public:
    static constexpr std::size_t keySize = 32;

    static X25519PrivateKey generate();
    // From the 32-byte raw private key; throws CryptoError(incorrectKeySize).
    static X25519PrivateKey fromRaw(ByteView raw);

    // The 32-byte raw public key.
    Bytes publicKey() const;
    // The 32-byte shared secret with a peer's raw public key. Throws CryptoError(incorrectKeySize) for a
    // key that is not 32 bytes, CryptoError(invalidKey) when the agreement yields nothing (a low-order point).
    Bytes sharedSecret(ByteView peerPublicKey) const;

private:
    explicit X25519PrivateKey(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, OpenSslFree> key_;
};

// ECDSA over P-256 with SHA-256; signatures in DER, public keys in the 65-byte uncompressed X9.63 form.
class P256SigningKey {
public:
    static constexpr std::size_t rawSize = 32;
    static constexpr std::size_t publicKeySize = 65;

    static P256SigningKey generate();
    // From the 32-byte private scalar; throws CryptoError(incorrectKeySize) for another length and
    // CryptoError(invalidKey) for 0 or a value not below the group order.
    static P256SigningKey fromRaw(ByteView raw);

    // The 32-byte private scalar, always padded to 32 bytes. A secret: never log it.
    Bytes rawRepresentation() const;
    const Bytes& publicKey() const { return publicKey_; }
    Bytes sign(ByteView data) const;

private:
    P256SigningKey(EVP_PKEY* key, Bytes publicKey) : key_(key), publicKey_(std::move(publicKey)) {}
    std::unique_ptr<EVP_PKEY, OpenSslFree> key_;
    Bytes publicKey_;
};

// True only when the DER signature over data checks out under the X9.63 public key; any malformed input
// (wrong length, a point off the curve, a signature that is not strict DER) is simply false.
bool p256Verify(ByteView derSignature, ByteView data, ByteView publicKey);

// ChaCha20-Poly1305 (RFC 8439) under one key. Keeps its OpenSSL contexts between calls, so an object
// belongs to one thread at a time.
class ChaChaPoly {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    // Throws CryptoError(incorrectKeySize) unless the key is 32 bytes.
    explicit ChaChaPoly(ByteView key);

    // Writes ciphertext then tag into out, which holds exactly plaintext.size() + 16 bytes. out may start
    // at the plaintext itself (sealing in place), but must not overlap it otherwise.
    void seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
    // Reads ciphertext then tag and writes the plaintext into out (exactly 16 bytes shorter), which may start
    // at the ciphertext itself (opening in place), but must not overlap it otherwise. Throws
    // CryptoError(authenticationFailure) and leaves out zeroed when the box does not open.
    void open(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out);

    // The combined form: nonce ‖ ciphertext ‖ tag.
    Bytes sealCombined(ByteView nonce, ByteView plaintext, ByteView aad);
    // Throws CryptoError(incorrectParameterSize) below 28 bytes, CryptoError(authenticationFailure).
    Bytes openCombined(ByteView combined, ByteView aad);

private:
    std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> encrypt_;
    std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> decrypt_;
};

}  // namespace Crypto
}  // namespace kelderin
