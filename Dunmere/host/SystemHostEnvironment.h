#pragma once

#include "Dunmere/HostEnvironment.h"

namespace dunmere {

// The environment of the real host on this machine: settings in the standard suite, the keyring, the
// Downloads and state folders, the system clock and the Qt main thread, Avahi, logind and the screen saver,
// the notification server, the clipboard (needs the QGuiApplication), the interfaces' subnets and the network
// and power probes, the NAT-PMP port mapper and the DuckDNS updater. Screen capture and input are left for
// the app to set from their real classes; remote access does nothing yet.
HostEnvironment systemHostEnvironment();

// Sets the screen capture, input, accessibility, curtain and agent-window parts from the real classes on the X
// display of $DISPLAY.
void useDesktop(HostEnvironment& env);

}  // namespace dunmere
