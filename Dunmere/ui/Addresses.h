#pragma once

#include <string_view>

// Where the window's links go: deployment settings of the build (CMake OSTREL_HELP_URL and friends) with no
// built-in value. A link whose address is empty is shown disabled.
namespace dunmere::Addresses {

inline constexpr std::string_view help = OSTREL_HELP_URL;
inline constexpr std::string_view privacy = OSTREL_PRIVACY_URL;
inline constexpr std::string_view feedback = OSTREL_FEEDBACK_ADDRESS;
inline constexpr std::string_view security = OSTREL_SECURITY_ADDRESS;

}  // namespace dunmere::Addresses
