#pragma once

#include "Dunmere/HostEnvironment.h"

namespace dunmere {

// The environment of the real host on this machine: settings in the standard suite, the keyring, the
// Downloads and state folders, the system clock and the Qt main thread, Avahi, logind and the screen saver,
// the notification server, the clipboard (needs the QGuiApplication), the interfaces' subnets and the network
// and power probes, the NAT-PMP port mapper, the DuckDNS updater and remote access (the remote listener, relay
// parking on the "relayBaseURL" setting, the rendezvous). Screen capture and input are left for the app to
// set from their real classes.
HostEnvironment systemHostEnvironment();

// The setting that holds the relay's base URL ("wss://relay.example.net"); absent or empty: no relay.
inline constexpr const char* relayBaseURLKey = "relayBaseURL";

// Sets the screen capture, input, accessibility, curtain and agent-window parts from the real classes on the X
// display of $DISPLAY. `ownTrayIcon` tells the chrome reader where the app's own tray icon is (none: nowhere).
void useDesktop(HostEnvironment& env, std::function<std::optional<kelderin::Rect>()> ownTrayIcon = {});

}  // namespace dunmere
