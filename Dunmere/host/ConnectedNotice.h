#pragma once

#include "Platform/Notifications/Notifier.h"

#include <string>

namespace dunmere {

// Tells the person at the computer that a paired device was just let in: "Ostrel", "<name> connected to this
// Mac.". Posted once per authorized session; returns at once.
void notifyConnected(platform::Notifier& notifier, const std::string& peerName);

}  // namespace dunmere
