#include "Kelderin/routes/WakeOnLAN.h"

namespace kelderin::WakeOnLAN {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint8_t> parseByte(std::string_view piece) {
    int value = 0;
    for (char c : piece) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
        if (value > 0xff) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<MACAddress> parseMAC(std::string_view text) {
    MACAddress address{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(":-", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (count == address.size()) return std::nullopt;
        const auto byte = parseByte(piece);
        if (!byte) return std::nullopt;
        address[count++] = *byte;
    }
    if (count != address.size() || address == MACAddress{}) return std::nullopt;
    return address;
}

std::optional<Bytes> magicPacket(std::string_view macText) {
    const auto address = parseMAC(macText);
    if (!address) return std::nullopt;
    Bytes packet(6, 0xff);
    packet.reserve(packetSize);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address->begin(), address->end());
    return packet;
}

}  // namespace kelderin::WakeOnLAN
