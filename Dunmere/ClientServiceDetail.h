#pragma once

#include <string>
#include <string_view>

// What more than one of ClientService's files needs, kept in one place.
namespace dunmere::clientServiceDetail {

// The drop log's reason for a session the Mac ended with a bye.
inline std::string macEndedReason(std::string_view bye) { return "Mac ended the session (" + std::string(bye) + ")"; }

}  // namespace dunmere::clientServiceDetail
