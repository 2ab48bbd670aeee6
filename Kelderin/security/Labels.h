#pragma once

#include <string_view>

// Every fixed ASCII label this protocol mixes into a key derivation, a message authentication or the
// associated data of a seal. Host and peers must use the same bytes: changing one breaks every existing
// pairing and link key, so these values never change. Lengths are part of the protocol and checked here.
namespace kelderin::Labels {

// Printable ASCII only, so the bytes are the same whatever the source or platform encoding.
consteval bool isPrintableAscii(std::string_view label) {
    for (char c : label)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Starts the running handshake transcript.
inline constexpr std::string_view transcriptSeed = "ostrel-handshake-v2-ts";
static_assert(transcriptSeed.size() == 22 && isPrintableAscii(transcriptSeed));

// HKDF info of the two session keys, one per direction.
inline constexpr std::string_view clientToHost = "ostrel-c2h-key";
inline constexpr std::string_view hostToClient = "ostrel-h2c-key";
static_assert(clientToHost.size() == 14 && isPrintableAscii(clientToHost));
static_assert(hostToClient.size() == 14 && isPrintableAscii(hostToClient));
static_assert(clientToHost != hostToClient, "each direction needs its own key");

// Associated data of the silent-host knock and of the host's reply to it.
inline constexpr std::string_view knock = "ostrel-knock-v2-ad";
inline constexpr std::string_view reply = "ostrel-reply-v2-ad";
static_assert(knock.size() == 18 && isPrintableAscii(knock));
static_assert(reply.size() == 18 && isPrintableAscii(reply));
static_assert(knock != reply, "a reply must never open as a knock");

// HKDF info of the link key derived from a pairing connection's transcript hash.
inline constexpr std::string_view link = "ostrel-link-key-2";
static_assert(link.size() == 17 && isPrintableAscii(link));

// Put before the transcript hash in the HMAC that proves a joining device holds the invite's secret.
inline constexpr std::string_view pairingProof = "pair";
static_assert(pairingProof.size() == 4 && isPrintableAscii(pairingProof));

// HKDF info of the six-digit code both sides of a pairing show.
inline constexpr std::string_view verificationCode = "ostrel-verify-v2";
static_assert(verificationCode.size() == 16 && isPrintableAscii(verificationCode));

// HMAC message under the link key that names the relay room of a pairing. The relay never needs it.
inline constexpr std::string_view relayRoom = "ostrel-relay-room-v2";
static_assert(relayRoom.size() == 20 && isPrintableAscii(relayRoom));

}  // namespace kelderin::Labels
