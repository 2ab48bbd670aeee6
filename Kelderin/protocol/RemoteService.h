#pragma once

#include <string_view>

namespace kelderin::RemoteService {

// The DNS-SD type under which a host advertises its local listener (computer name, no TXT record).
inline constexpr std::string_view serviceType = "_farlink._tcp";

}  // namespace kelderin::RemoteService
