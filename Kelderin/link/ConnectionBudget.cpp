#include "Kelderin/link/ConnectionBudget.h"

#include <sys/resource.h>
#include <algorithm>
#include <limits>
#include <utility>

namespace kelderin {

namespace {

std::size_t softDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return std::size_t(limit.rlim_cur);
}

}  // namespace

ConnectionBudget::Token& ConnectionBudget::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
    }
    return *this;
}

void ConnectionBudget::Token::release() {
    if (auto budget = std::exchange(budget_, nullptr)) --budget->held_;
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::create(std::size_t limit) {
    return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(limit));
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::process() {
    static const auto budget = create(limitFor(softDescriptorLimit()));
    return budget;
}

std::size_t ConnectionBudget::limitFor(std::size_t descriptors) {
    return std::clamp(descriptors / 4, minimum, maximum);
}

ConnectionBudget::Token ConnectionBudget::take() {
    std::size_t held = held_;
    do {
        if (held >= limit_) return {};
    } while (!held_.compare_exchange_weak(held, held + 1));
    return Token(shared_from_this());
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return softDescriptorLimit();
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return softDescriptorLimit();
}

}  // namespace kelderin
