#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace kelderin {

// A hard bound on the connections a process holds, from the moment one is accepted until its descriptor is
// closed and its threads have ended: arriving, shaking hands or winding down alike. A listener takes a token
// for each socket it accepts and closes the socket at once when none is left, so a flood costs the host
// nothing beyond what the bound allows; the link that owns the socket holds the token and lets go of it once
// the socket is gone.
class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
public:
    // One connection's share. Move-only; an empty token holds nothing.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        explicit operator bool() const { return budget_ != nullptr; }
        void release();

    private:
        friend class ConnectionBudget;
        explicit Token(std::shared_ptr<ConnectionBudget> budget) : budget_(std::move(budget)) {}
        std::shared_ptr<ConnectionBudget> budget_;
    };

    static std::shared_ptr<ConnectionBudget> create(std::size_t limit);
    // The process's own budget, sized from its descriptor limit when first asked for (after main raised it).
    static std::shared_ptr<ConnectionBudget> process();

    // The bound for a process whose soft descriptor limit is `descriptors`: a quarter of them. A connection
    // that is known costs three (its socket and the wake-up descriptors of its two threads), a stranger one;
    // the other three quarters stay for the rest of the application (the display, the session bus, sound,
    // capture, files in transfer, terminals), which must never fail for want of a descriptor. Never fewer
    // than minimum, the arrivals a host keeps waiting at once in the pools of its two ports (it drops a stranger
    // to make room for a newcomer, which it can only do while the budget lets the newcomer in: from 512
    // descriptors on there is room for twice as many), and never more than maximum, where an unlimited process
    // would otherwise hold strangers by the hundred thousand.
    static std::size_t limitFor(std::size_t descriptors);
    static constexpr std::size_t minimum = 128;
    static constexpr std::size_t maximum = 4096;

    // A token, or an empty one when the bound is reached.
    Token take();
    std::size_t held() const { return held_; }
    std::size_t limit() const { return limit_; }

private:
    explicit ConnectionBudget(std::size_t limit) : limit_(limit) {}

    const std::size_t limit_;
    std::atomic<std::size_t> held_ = 0;
};

// Raises the soft descriptor limit to the hard one: a desktop session often starts programs at 1,024 while
// allowing far more, and every connection costs a descriptor. Returns the soft limit in force afterwards.
std::size_t raiseDescriptorLimit();

}  // namespace kelderin
