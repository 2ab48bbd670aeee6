#include "Dunmere/host/ConnectedNotice.h"

namespace dunmere {

void notifyConnected(platform::Notifier& notifier, const std::string& peerName) {
    notifier.post("Ostrel", peerName + " connected to this Mac.");
}

}  // namespace dunmere
