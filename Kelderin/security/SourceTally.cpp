#include "Kelderin/security/SourceTally.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kelderin {

double SourceTally::decayed(const Entry& entry, double now) const {
    const double count = entry.count * std::exp2(-std::max(0.0, now - entry.at) / halfLife_);
    // What a single charge has decayed to after forgottenAfter(1): at or below it a source counts as never charged.
    return count > std::exp2(-forgetAfter) ? count : 0;
}

double SourceTally::tally(const Address& source, double now) const {
    const auto found = entries_.find(source);
    return found == entries_.end() ? 0 : decayed(found->second, now);
}

void SourceTally::charge(const Address& source, double now) {
    // The sources charged longest ago go first: faded ones at once, the rest only at the bound.
    while (!order_.empty() && decayed(entries_.at(order_.front()), now) == 0) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    auto found = entries_.find(source);
    if (found == entries_.end()) {
        if (entries_.size() >= maxSources_) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(source);
        found = entries_.emplace(source, Entry{0, now, std::prev(order_.end())}).first;
    } else {
        order_.splice(order_.end(), order_, found->second.order);
    }
    found->second.count = decayed(found->second, now) + 1;
    found->second.at = now;
}

}  // namespace kelderin
