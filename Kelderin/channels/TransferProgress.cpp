#include "Kelderin/channels/TransferProgress.h"

#include <array>

namespace kelderin {

std::string byteCountText(std::int64_t bytes) {
    const std::uint64_t count = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
    if (count == 1) return "1 byte";
    if (count < 1000) return std::to_string(count) + " bytes";
    static constexpr std::array<const char*, 6> units{"kB", "MB", "GB", "TB", "PB", "EB"};
    // The unit is chosen after rounding to tenths, so 999,950 bytes reads "1.0 MB", not "1000.0 kB".
    std::uint64_t factor = 1000;
    for (std::size_t unit = 0;; ++unit, factor *= 1000) {
        const std::uint64_t tenth = factor / 10;
        const std::uint64_t tenths = count / tenth + (count % tenth >= tenth / 2 ? 1 : 0);
        if (tenths < 10'000 || unit + 1 == units.size())
            return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
    }
}

std::string TransferProgress::detail() const {
    switch (state.kind) {
    case State::Kind::waiting: return "Waiting for connection";
    case State::Kind::sending: return byteCountText(bytesDone) + " of " + byteCountText(size);
    case State::Kind::done: return outgoing ? "Sent" : "Saved";
    case State::Kind::failed: return state.text;
    }
    return {};
}

double TransferProgress::fraction() const {
    if (size > 0) return static_cast<double>(bytesDone) / static_cast<double>(size);
    return state.kind == State::Kind::done ? 1.0 : 0.0;
}

}  // namespace kelderin
