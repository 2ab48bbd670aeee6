#include "Kelderin/security/Crypto.h"
#include "Kelderin/base/FreeWith.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

namespace kelderin::Crypto {

void OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSslFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void OpenSslFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }

namespace {

// Owners for the handles that never leave this file.
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, FreeWith<BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, FreeWith<EC_POINT_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;
using PKey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;

constexpr const char* p256GroupName = "prime256v1";

// Drops OpenSSL's queued error records, so a refused input leaves nothing behind for the next caller.
[[noreturn]] void fail(CryptoError::Kind kind, const char* what) {
    ERR_clear_error();
    throw CryptoError(kind, what);
}

template <typename T>
T* check(T* handle, const char* what) {
    if (!handle) fail(CryptoError::Kind::libraryFailure, what);
    return handle;
}

void check(int result, const char* what) {
    if (result <= 0) fail(CryptoError::Kind::libraryFailure, what);
}

int intSize(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) fail(CryptoError::Kind::incorrectParameterSize, "input too large");
    return static_cast<int>(size);
}

// Algorithms are fetched once; a fetch per call costs a lock and a lookup.
const EVP_MD* sha256Digest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return check(md, "SHA-256 unavailable");
}
const EVP_CIPHER* chachaPolyCipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return check(cipher, "ChaCha20-Poly1305 unavailable");
}
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return check(mac, "HMAC unavailable");
}
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return check(kdf, "HKDF unavailable");
}

// A non-null pointer even for an empty view: some OpenSSL calls read a null key as "no key given".
const unsigned char* pointer(ByteView bytes) {
    static const unsigned char none = 0;
    return bytes.empty() ? &none : bytes.data();
}

// An EC key of the P-256 group from its encoded public point and, when given, its private scalar.
PKey makeP256(ByteView publicPoint, const BIGNUM* scalar) {
    ParamBuilder builder(check(OSSL_PARAM_BLD_new(), "param builder"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256GroupName, 0), "group");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                           publicPoint.size()),
          "public key");
    if (scalar) check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar), "private key");
    Params params(check(OSSL_PARAM_BLD_to_param(builder.get()), "params"));
    PKeyCtx ctx(check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    check(EVP_PKEY_fromdata_init(ctx.get()), "fromdata");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        fail(CryptoError::Kind::invalidKey, "not a P-256 key");
    return PKey(key);
}

Bytes encodedPublicKey(EVP_PKEY* key) {
    Bytes out(P256SigningKey::publicKeySize);
    std::size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                          &length),
          "public key export");
    if (length != out.size() || out[0] != 0x04) fail(CryptoError::Kind::libraryFailure, "public key export");
    return out;
}

}  // namespace

// MARK: Hashes and key derivation

Bytes sha256(ByteView data) {
    Bytes out(sha256Size);
    check(EVP_Digest(pointer(data), data.size(), out.data(), nullptr, sha256Digest(), nullptr), "SHA-256");
    return out;
}

Sha256::Sha256() : ctx_(check(EVP_MD_CTX_new(), "digest context")) {
    check(EVP_DigestInit_ex2(ctx_.get(), sha256Digest(), nullptr), "SHA-256 init");
}

void Sha256::update(ByteView data) {
    if (!data.empty()) check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "SHA-256 update");
}

Bytes Sha256::finish() {
    Bytes out(sha256Size);
    check(EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr), "SHA-256 final");
    check(EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr), "SHA-256 init");
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    MacCtx ctx(check(EVP_MAC_CTX_new(hmacAlgorithm()), "HMAC context"));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), pointer(key), key.size(), params), "HMAC init");
    if (!data.empty()) check(EVP_MAC_update(ctx.get(), data.data(), data.size()), "HMAC update");
    Bytes out(sha256Size);
    std::size_t length = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()), "HMAC final");
    return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * sha256Size) fail(CryptoError::Kind::incorrectParameterSize, "HKDF length");
    KdfCtx ctx(check(EVP_KDF_CTX_new(hkdfAlgorithm()), "HKDF context"));
    char digest[] = "SHA256";
    auto octets = [](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(pointer(bytes)), bytes.size());
    };
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
    // No salt given is RFC 5869's default, a string of zero bytes as long as the hash.
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF derive");
    return out;
}

// MARK: Random bytes and comparisons

void fillRandom(std::span<std::uint8_t> out) {
    if (!out.empty()) check(RAND_bytes(out.data(), intSize(out.size())), "random bytes");
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

bool equalConstantTime(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(pointer(a), pointer(b), a.size()) == 0;
}

void cleanse(std::span<std::uint8_t> secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// MARK: X25519

X25519PrivateKey X25519PrivateKey::generate() {
    return X25519PrivateKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), "X25519 keygen"));
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != keySize) fail(CryptoError::Kind::incorrectKeySize, "X25519 private key size");
    return X25519PrivateKey(check(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()),
                                  "X25519 private key"));
}

Bytes X25519PrivateKey::publicKey() const {
    Bytes out(keySize);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length), "X25519 public key");
    return out;
}

Bytes X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != keySize) fail(CryptoError::Kind::incorrectKeySize, "X25519 public key size");
    PKey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) fail(CryptoError::Kind::invalidKey, "X25519 public key");
    PKeyCtx ctx(check(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "X25519 context"));
    check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
    Bytes out(keySize);
    std::size_t length = out.size();
    // OpenSSL refuses a peer point of small order, whose shared secret would be all zeros.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 || EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0 ||
        length != keySize)
        fail(CryptoError::Kind::invalidKey, "X25519 key agreement failed");
    return out;
}

// MARK: P-256 ECDSA

P256SigningKey P256SigningKey::generate() {
    PKey key(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "P-256 keygen"));
    Bytes publicKey = encodedPublicKey(key.get());
    return P256SigningKey(key.release(), std::move(publicKey));
}

P256SigningKey P256SigningKey::fromRaw(ByteView raw) {
    if (raw.size() != rawSize) fail(CryptoError::Kind::incorrectKeySize, "P-256 private key size");
    Group group(check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "P-256 group"));
    BnCtx bnCtx(check(BN_CTX_new(), "BN context"));
    // Secure memory, so the copy in the parameters is wiped when they are freed.
    BigNum scalar(check(BN_secure_new(), "BN"));
    check(BN_bin2bn(raw.data(), intSize(raw.size()), scalar.get()) != nullptr, "BN");
    // A scalar of 0 gives the point at infinity and one at or above the order aliases a smaller key.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        fail(CryptoError::Kind::invalidKey, "P-256 private key out of range");
    // OpenSSL does not derive the public point from a bare scalar: compute it and import both.
    Point point(check(EC_POINT_new(group.get()), "EC point"));
    check(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()), "EC multiply");
    Bytes publicKey(publicKeySize);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(),
                           bnCtx.get()) != publicKeySize)
        fail(CryptoError::Kind::libraryFailure, "EC point encoding");
    PKey key = makeP256(publicKey, scalar.get());
    return P256SigningKey(key.release(), std::move(publicKey));
}

Bytes P256SigningKey::rawRepresentation() const {
    BIGNUM* value = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value), "P-256 private key export");
    BigNum scalar(value);
    // Padded: a plain export drops leading zero bytes, about one key in 256.
    Bytes out(rawSize);
    check(BN_bn2binpad(scalar.get(), out.data(), intSize(out.size())) == static_cast<int>(rawSize),
          "P-256 private key export");
    return out;
}

Bytes P256SigningKey::sign(ByteView data) const {
    MdCtx ctx(check(EVP_MD_CTX_new(), "digest context"));
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr), "sign init");
    Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())));
    std::size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, pointer(data), data.size()), "sign");
    signature.resize(length);
    return signature;
}

bool p256Verify(ByteView derSignature, ByteView data, ByteView publicKey) {
    if (publicKey.size() != P256SigningKey::publicKeySize || publicKey[0] != 0x04 || derSignature.empty())
        return false;
    try {
        PKey key = makeP256(publicKey, nullptr);
        MdCtx ctx(check(EVP_MD_CTX_new(), "digest context"));
        check(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr),
              "verify init");
        // 0 is a bad signature, -1 a malformed one (a trailing byte after the DER): both are false.
        const bool valid =
            EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), pointer(data), data.size()) == 1;
        ERR_clear_error();
        return valid;
    } catch (const CryptoError&) {
        return false;
    }
}

// MARK: ChaCha20-Poly1305

ChaChaPoly::ChaChaPoly(ByteView key)
    : encrypt_(check(EVP_CIPHER_CTX_new(), "cipher context")), decrypt_(check(EVP_CIPHER_CTX_new(), "cipher context")) {
    if (key.size() != keySize) fail(CryptoError::Kind::incorrectKeySize, "ChaCha20-Poly1305 key size");
    // The key is set once; each message only sets its nonce.
    check(EVP_EncryptInit_ex2(encrypt_.get(), chachaPolyCipher(), key.data(), nullptr, nullptr), "cipher init");
    check(EVP_DecryptInit_ex2(decrypt_.get(), chachaPolyCipher(), key.data(), nullptr, nullptr), "cipher init");
}

void ChaChaPoly::seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
    if (nonce.size() != nonceSize || out.size() != plaintext.size() + tagSize)
        fail(CryptoError::Kind::incorrectParameterSize, "ChaCha20-Poly1305 parameter size");
    EVP_CIPHER_CTX* ctx = encrypt_.get();
    int length = 0;
    check(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr), "seal init");
    if (!aad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), intSize(aad.size())), "seal aad");
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), intSize(plaintext.size())), "seal");
    check(EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &length), "seal final");
    // Read through the provider's parameters directly, skipping the control call's dispatch onto the same one.
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plaintext.size(), tagSize),
        OSSL_PARAM_construct_end()};
    check(EVP_CIPHER_CTX_get_params(ctx, tag), "seal tag");
}

void ChaChaPoly::open(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out) {
    const std::size_t textSize = out.size();
    if (nonce.size() != nonceSize || sealed.size() < tagSize || textSize != sealed.size() - tagSize)
        fail(CryptoError::Kind::incorrectParameterSize, "ChaCha20-Poly1305 parameter size");
    EVP_CIPHER_CTX* ctx = decrypt_.get();
    int length = 0;
    check(EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr), "open init");
    // Handed to the provider directly, as in seal.
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                          const_cast<std::uint8_t*>(sealed.data() + textSize), tagSize),
                        OSSL_PARAM_construct_end()};
    check(EVP_CIPHER_CTX_set_params(ctx, tag), "open tag");
    if (!aad.empty()) check(EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), intSize(aad.size())), "open aad");
    // In one update: opened in two (a one-byte head, then the body) a large frame took a third longer.
    if (!out.empty()) check(EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(), intSize(textSize)), "open");
    std::uint8_t none = 0;  // the final step writes nothing for this cipher
    if (EVP_DecryptFinal_ex(ctx, &none, &length) <= 0) {
        // Never hand out plaintext that did not authenticate.
        cleanse(out);
        fail(CryptoError::Kind::authenticationFailure, "authentication failed");
    }
}

Bytes ChaChaPoly::sealCombined(ByteView nonce, ByteView plaintext, ByteView aad) {
    if (nonce.size() != nonceSize) fail(CryptoError::Kind::incorrectParameterSize, "ChaCha20-Poly1305 nonce size");
    Bytes out(nonceSize + plaintext.size() + tagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    seal(nonce, plaintext, aad, std::span(out).subspan(nonceSize));
    return out;
}

Bytes ChaChaPoly::openCombined(ByteView combined, ByteView aad) {
    if (combined.size() < nonceSize + tagSize)
        fail(CryptoError::Kind::incorrectParameterSize, "sealed box shorter than 28 bytes");
    Bytes out(combined.size() - nonceSize - tagSize);
    open(combined.first(nonceSize), combined.subspan(nonceSize), aad, out);
    return out;
}

}  // namespace kelderin::Crypto
