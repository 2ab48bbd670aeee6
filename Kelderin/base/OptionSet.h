#pragma once

#include <concepts>

namespace kelderin {

// A set of bit flags over an unsigned raw value, for the option sets that travel as a bare number.
// Bits without a name survive every operation unchanged.
//     class Modifiers : public OptionSet<Modifiers, std::uint8_t> { using OptionSet::OptionSet; ... };
template <typename Derived, std::unsigned_integral Raw>
class OptionSet {
public:
    using RawType = Raw;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw rawValue) : raw_(rawValue) {}

    constexpr Raw rawValue() const { return raw_; }
    constexpr bool isEmpty() const { return raw_ == 0; }
    // True when every member of `members` is in the set.
    constexpr bool contains(Derived members) const { return (raw_ & members.raw_) == members.raw_; }
    constexpr void insert(Derived members) { raw_ = static_cast<Raw>(raw_ | members.raw_); }
    constexpr void remove(Derived members) { raw_ = static_cast<Raw>(raw_ & ~members.raw_); }

    friend constexpr Derived operator|(Derived a, Derived b) { return Derived(static_cast<Raw>(a.raw_ | b.raw_)); }
    friend constexpr Derived operator&(Derived a, Derived b) { return Derived(static_cast<Raw>(a.raw_ & b.raw_)); }
    // Subtraction: the members of `a` that are not in `b`.
    friend constexpr Derived operator-(Derived a, Derived b) { return Derived(static_cast<Raw>(a.raw_ & ~b.raw_)); }
    friend constexpr bool operator==(Derived a, Derived b) { return a.raw_ == b.raw_; }

private:
    Raw raw_ = 0;
};

}  // namespace kelderin
