#!/usr/bin/env bash
# Checks each service scripts/test-services.sh starts with a real client of it. Run under the services
# (ctest -L integration, or scripts/integration.sh); a service that is missing fails its check.
set -uo pipefail

passed=0 failed=0
scratch=$(mktemp -d)
export scratch
trap 'rm -rf "$scratch"' EXIT

# Runs one check function (in a shell of its own, so a hung client cannot hang the run).
check() {
    local name=$2
    if out=$(timeout 30 bash -c "$1" 2>&1); then
        echo "ok   $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/     /' | tail -n 15
        failed=$((failed + 1))
    fi
}

# Repeats a command until it succeeds, for up to five seconds.
eventually() {
    local i
    for i in $(seq 50); do "$@" && return 0; sleep 0.1; done
    "$@"
}

display() {
    xdpyinfo | grep -q 'dimensions: *1920x1080 pixels' &&
    xdpyinfo -queryExtensions | grep -q XTEST &&
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

tray_host() {
    /usr/bin/python3 - << 'EOF'
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
import warnings
warnings.simplefilter("ignore")
icon = Gtk.StatusIcon.new_from_icon_name("dialog-information")
def done():
    Gtk.main_quit()
    return False
def poll():
    if icon.is_embedded():
        done()
    return True
GLib.timeout_add(50, poll)
GLib.timeout_add(5000, done)
Gtk.main()
sys.exit(0 if icon.is_embedded() else "no tray host embedded the icon")
EOF
}

secret_service() {
    printf 'smoke-%s' "$$" | secret-tool store --label='ostrel smoke' service ostrel-smoke account "$$" &&
    [ "$(secret-tool lookup service ostrel-smoke account "$$")" = "smoke-$$" ] &&
    secret-tool clear service ostrel-smoke account "$$"
}

accessibility_bus() {
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get \
        string:org.a11y.Status string:IsEnabled | grep -q 'boolean true' &&
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | grep -q 'unix:'
}

notifications() {
    dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.freedesktop.Notifications.GetServerInformation | grep -q '"dunst"' || return 1
    local id
    id=$(notify-send -a ostrel-services-smoke -p 'ostrel smoke' "check $$") && [ "$id" -gt 0 ] || return 1
    eventually sh -c '[ "$(dunstctl count displayed)" -gt 0 ]'
    local shown=$?
    # Off the screen again at once, and (by the services' dunst rule for this app name) out of the history, so
    # no test that looks at the display or the history meets it.
    dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.freedesktop.Notifications.CloseNotification "uint32:$id" > /dev/null
    [ "$shown" = 0 ] && ! dunstctl history | grep -q "check $$"
}

mdns() {
    local name="ostrel-smoke-$$"
    avahi-publish -s "$name" _ostrel-smoke._tcp 4242 "k=v" > "$scratch/publish.log" 2>&1 &
    local publisher=$!
    eventually grep -q Established "$scratch/publish.log" || { cat "$scratch/publish.log"; return 1; }
    local seen
    seen=$(avahi-browse -rpt _ostrel-smoke._tcp)
    kill "$publisher"
    printf '%s\n' "$seen" | grep -q "^=;lo;IPv4;$name;_ostrel-smoke._tcp;local;.*;127.0.0.1;4242;\"k=v\"$" ||
        { printf '%s\n' "$seen"; return 1; }
}

inhibitor() {
    busctl --system get-property org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager \
        HandlePowerKey | grep -qx 's "ignore"' || return 1
    busctl --system call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager \
        Inhibit ssss idle:sleep ostrel-smoke test block | grep -q '^h ' || return 1
    systemd-inhibit --what=idle:sleep --who="ostrel-smoke-$$" --why=test sleep 3 &
    eventually sh -c "busctl --system call org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.login1.Manager ListInhibitors | grep -q ostrel-smoke-$$"
}

# A second of 1 kHz tone played into ci_sink must come back, loud, from its monitor and from ci_mic. A short
# playback latency keeps pacat from writing far ahead, which lost most of the tone on the way.
sound() {
    pactl info | grep -q 'Default Sink: ci_sink' || { pactl info; return 1; }
    local source
    for source in ci_sink.monitor ci_mic; do
        parec --device="$source" --format=s16le --rate=48000 --channels=1 --raw > "$scratch/$source.raw" &
        local recorder=$!
        /usr/bin/python3 -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<h", int(9000 * math.sin(2 * math.pi * 1000 * i / 48000)))
                                 for i in range(48000)))' |
            pacat --device=ci_sink --format=s16le --rate=48000 --channels=1 --raw --latency-msec=50 || return 1
        sleep 0.3
        kill "$recorder"
        wait "$recorder" 2>/dev/null
        /usr/bin/python3 -c '
import array, sys
samples = array.array("h", open(sys.argv[1], "rb").read())
loud = sum(1 for s in samples if abs(s) > 4000)
print(sys.argv[2], loud, "loud samples")
sys.exit(0 if loud > 20000 else 1)' "$scratch/$source.raw" "$source" || return 1
    done
}

natpmp() {
    [ -n "${OSTREL_NATPMP_NETNS:-}" ] || { echo "OSTREL_NATPMP_NETNS is not set"; return 1; }
    local out
    out=$(ip netns exec "$OSTREL_NATPMP_NETNS" natpmpc -a 40000 40001 tcp 60) || { echo "$out"; return 1; }
    printf '%s\n' "$out" | grep -q 'Public IP address : 1.2.3.4' &&
    printf '%s\n' "$out" | grep -q 'Mapped public port 40000 protocol TCP to local port 40001' ||
        { echo "$out"; return 1; }
    ip netns exec "$OSTREL_NATPMP_NETNS" natpmpc -a 40000 40001 tcp 0 > /dev/null
}

export -f eventually display tray_host secret_service accessibility_bus notifications mdns inhibitor sound natpmp

check display "X display ${DISPLAY:-(none)} with a window manager"
check tray_host "tray host"
check secret_service "Secret Service store/lookup"
check accessibility_bus "accessibility bus enabled"
check notifications "notifications"
check mdns "mDNS publish+browse"
check inhibitor "logind inhibitor (power key ignored)"
check sound "sound through ci_sink and ci_mic"
check natpmp "NAT-PMP mapping"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
