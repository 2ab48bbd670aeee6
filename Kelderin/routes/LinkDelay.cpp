#include "Kelderin/routes/LinkDelay.h"

#include <algorithm>

namespace kelderin {

void LinkDelay::sent(std::int64_t t) {
    waiting.push_back(t);
    if (waiting.size() > maxWaiting) waiting.erase(waiting.begin());
}

void LinkDelay::received(std::int64_t echoed, std::int64_t now) {
    const auto match = std::find(waiting.begin(), waiting.end(), echoed);
    if (match == waiting.end()) return;
    waiting.erase(waiting.begin(), match + 1);
    lastMs = std::max<std::int64_t>(now - echoed, 0);
    if (!bestMs || *bestMs > *lastMs) bestMs = lastMs;
}

std::optional<std::int64_t> LinkDelay::current(std::int64_t now) const {
    if (waiting.empty()) return lastMs;
    const std::int64_t age = now - waiting.front();
    if (!lastMs) return age > noAnswerGrace ? std::optional(age) : std::nullopt;
    return std::max(*lastMs, age);
}

bool LinkDelay::isSlow(std::int64_t now) const {
    const auto estimate = current(now);
    if (!estimate) return false;
    return *estimate > std::max(bestMs.value_or(0) + slowMargin, slowFloor);
}

}  // namespace kelderin
