#include "Dunmere/capture/Packetizer.h"

#include <cmath>

namespace dunmere {

using kelderin::Bytes;
using kelderin::ByteView;

namespace {

// Where a parameter set goes in the packet's list (0 VPS, 1 SPS, 2 PPS); -1 for an access-unit delimiter,
// which is dropped; 3 for everything else, which is frame data.
int roleOf(ByteView nal, bool hevc) {
    if (hevc) {
        if (nal.size() < 2) return 3;
        switch ((nal[0] >> 1) & 0x3f) {
        case 32: return 0;
        case 33: return 1;
        case 34: return 2;
        case 35: return -1;
        default: return 3;
        }
    }
    switch (nal[0] & 0x1f) {
    case 7: return 1;
    case 8: return 2;
    case 9: return -1;
    default: return 3;
    }
}

}  // namespace

std::vector<ByteView> Packetizer::split(ByteView annexB) {
    std::vector<ByteView> nals;
    const std::size_t size = annexB.size();
    std::size_t start = std::string::npos;  // first byte of the current NAL unit
    std::size_t i = 0;
    auto close = [&](std::size_t end) {
        if (start == std::string::npos) return;
        // Zero bytes before a start code belong to it (a 4-byte start code, or trailing zeros).
        while (end > start && annexB[end - 1] == 0) --end;
        if (end > start) nals.push_back(annexB.subspan(start, end - start));
    };
    while (i + 2 < size) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(size);
    return nals;
}

std::optional<kelderin::VideoPacket> Packetizer::packet(ByteView annexB, bool isKeyframe, std::uint64_t micros) {
    const std::vector<ByteView> nals = split(annexB);
    std::vector<Bytes> sets[3];
    std::size_t dataSize = 0;
    for (ByteView nal : nals) {
        const int role = roleOf(nal, hevc_);
        if (role >= 0 && role < 3) sets[role].emplace_back(nal.begin(), nal.end());
        if (role == 3) dataSize += 4 + nal.size();
    }
    if (dataSize == 0) return std::nullopt;

    kelderin::VideoPacket packet;
    packet.isKeyframe = isKeyframe;
    packet.isHEVC = hevc_;
    packet.timestampMicros = micros;
    packet.data.reserve(dataSize);
    for (ByteView nal : nals) {
        if (roleOf(nal, hevc_) != 3) continue;
        const auto length = static_cast<std::uint32_t>(nal.size());
        packet.data.insert(packet.data.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                               std::uint8_t(length >> 8), std::uint8_t(length)});
        packet.data.insert(packet.data.end(), nal.begin(), nal.end());
    }

    if (!sets[1].empty() || !sets[2].empty()) {
        lastSets_.clear();
        for (auto& list : sets)
            for (Bytes& set : list) lastSets_.push_back(std::move(set));
    }
    if (isKeyframe) packet.parameterSets = lastSets_;
    return packet;
}

std::uint64_t timestampMicros(double seconds) {
    if (!(seconds > 0)) return 0;  // negative, zero or not a number
    const double micros = std::floor(seconds * 1'000'000.0);
    if (micros >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(micros);
}

}  // namespace dunmere
