#include "Dunmere/host/LineBudget.h"

namespace dunmere {

std::optional<std::string> LineBudget::admit(const std::string& kind, const std::string& line, double now) {
    Kind& budget = kinds_[kind];
    if (budget.limiter.allow(now)) {
        budget.toldMore = false;
        return line;
    }
    if (budget.toldMore) return std::nullopt;
    budget.toldMore = true;
    return moreText(kind);
}

std::string LineBudget::moreText(const std::string& kind) {
    return "\u2026 more " + kind + " lines this minute, not logged";
}

}  // namespace dunmere
