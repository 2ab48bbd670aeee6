#pragma once

namespace kelderin {

// One call operator per case, for std::visit over a variant: std::visit(Overloaded{[](const A&) {...}, ...}, v).
template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// clang 14 (the fuzz build) does not deduce an aggregate's arguments by itself.
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace kelderin
