#pragma once

#include <string>

namespace dunmere {

// The computer's name as its owner set it: the pretty host name of systemd-hostnamed (asked over the system
// bus with a short time-out), else the host name.
std::string computerName();

}  // namespace dunmere
