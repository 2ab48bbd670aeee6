#include "Kelderin/security/Stealth.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/ByteReader.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Labels.h"

#include <algorithm>
#include <cmath>

namespace kelderin::Stealth {
namespace {

using Crypto::ChaChaPoly;

// A knock carries at least one payload byte besides its 8-byte timestamp.
constexpr std::size_t minimumKnockSize = ChaChaPoly::nonceSize + 8 + 1 + ChaChaPoly::tagSize;

Bytes replyAssociatedData(ByteView knock) {
    Bytes aad = toBytes(Labels::reply);
    append(aad, Crypto::sha256(knock));
    return aad;
}

}  // namespace

Bytes linkKey(ByteView transcriptHash) {
    return Crypto::hkdfSha256(transcriptHash, {}, asBytes(Labels::link), 32);
}

Bytes knock(ByteView payload, ByteView linkKey, double now) {
    if (linkKey.size() != ChaChaPoly::keySize) throw StealthError(StealthError::Kind::badKey);
    Bytes plaintext;
    plaintext.reserve(8 + payload.size());
    BigEndian::append(plaintext, static_cast<std::uint64_t>(std::max(0.0, now)));
    append(plaintext, payload);
    return ChaChaPoly(linkKey).sealCombined(Crypto::randomBytes(ChaChaPoly::nonceSize), plaintext,
                                            asBytes(Labels::knock));
}

std::optional<OpenedKnock> openKnock(ByteView knock, std::span<const Bytes> linkKeys, ReplayGuard& guard, double now,
                                     KnockRefusal* refusal) {
    const auto refuse = [refusal](KnockRefusal why) -> std::optional<OpenedKnock> {
        if (refusal) *refusal = why;
        return std::nullopt;
    };
    if (knock.size() < minimumKnockSize) return refuse(KnockRefusal::malformed);
    try {
        for (const Bytes& key : linkKeys) {
            if (key.size() != ChaChaPoly::keySize) continue;
            Bytes plaintext;
            try {
                plaintext = ChaChaPoly(key).openCombined(knock, asBytes(Labels::knock));
            } catch (const CryptoError&) {
                continue;
            }
            // A short plaintext throws ReadPastEnd, a refusal like any other below.
            ByteReader opened(plaintext);
            const double sent = static_cast<double>(opened.readUInt64());
            if (std::fabs(now - sent) > maxSkew) return refuse(KnockRefusal::stale);
            if (!guard.admit(ByteReader(knock).readView(ChaChaPoly::nonceSize), now))
                return refuse(KnockRefusal::replayed);
            return OpenedKnock{key, opened.readRest()};
        }
    } catch (const std::exception&) {
        // Out of memory or a library fault: still a refusal, never an error the peer could observe.
        return refuse(KnockRefusal::malformed);
    }
    return refuse(KnockRefusal::unknownKey);
}

Bytes reply(ByteView payload, ByteView linkKey, ByteView knock) {
    return ChaChaPoly(linkKey).sealCombined(Crypto::randomBytes(ChaChaPoly::nonceSize), payload,
                                            replyAssociatedData(knock));
}

Bytes openReply(ByteView reply, ByteView linkKey, ByteView knock) {
    if (reply.size() < ChaChaPoly::nonceSize + ChaChaPoly::tagSize)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "reply shorter than 28 bytes");
    return ChaChaPoly(linkKey).openCombined(reply, replyAssociatedData(knock));
}

}  // namespace kelderin::Stealth
