#!/usr/bin/env bash
# Starts the real services the integration tests need, each private to this run, and stops them.
# Source it, then call services_start: it sets `trap services_stop EXIT` before it starts anything, so a
# service that fails to start leaves nothing behind. Two runs on one machine do not meet: every socket,
# folder and network namespace carries this run's id, and the X display is one Xvfb picks free.
#
# Exported for the tests:
#   DISPLAY                   Xvfb 1920x1080x24 with openbox, dunst (notifications) and trayer (a tray host)
#   DBUS_SESSION_BUS_ADDRESS  session bus: gnome-keyring's Secret Service (unlocked), the AT-SPI bus
#                             (accessibility enabled), dunst
#   DBUS_SYSTEM_BUS_ADDRESS   a private system bus: avahi-daemon (loopback only) and systemd-logind
#   XDG_RUNTIME_DIR           private to this run; PulseAudio's socket is in it
#   PULSE_SERVER              PulseAudio: default sink ci_sink (null), source ci_mic (remap of its monitor)
#   OSTREL_MDNS_NETNS         the network namespace avahi-daemon runs in (only its loopback)
#   OSTREL_NATPMP_GW_NETNS    the namespace of the NAT-PMP router (miniupnpd, 192.168.77.1, public 1.2.3.4)
#   OSTREL_NATPMP_NETNS       a client namespace (192.168.77.2) whose default route is that router:
#                             run a NAT-PMP client with `ip netns exec "$OSTREL_NATPMP_NETNS" ...`
#   SVC_DIR                   this run's folder: pids, configs, and one log file per daemon
# Needs root (network namespaces, mounts); the packages come from scripts/deps.sh.

SVC_EXPORTS='DISPLAY|DBUS_SESSION_BUS_ADDRESS|DBUS_SYSTEM_BUS_ADDRESS|XDG_RUNTIME_DIR|PULSE_SERVER|OSTREL_MDNS_NETNS|OSTREL_NATPMP_GW_NETNS|OSTREL_NATPMP_NETNS'

services_start() {
    # The trap first: whatever fails below, the exit removes what was started so far.
    trap services_stop EXIT
    if [ "$(id -u)" != 0 ]; then
        echo "services_start needs root (network namespaces and private mounts)" >&2
        return 1
    fi
    if [ -n "${SVC_DIR:-}" ] && [ -f "$SVC_DIR/pids" ]; then
        echo "services are already running in $SVC_DIR" >&2
        return 1
    fi
    # What the exports below replace comes back when the services stop.
    SVC_SAVED_ENV=$(export -p | grep -E "^declare -x ($SVC_EXPORTS)=" | sed "s/^declare -x/declare -gx/" || true)
    SVC_DIR=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-services.XXXXXX") || return 1
    export SVC_DIR
    : > "$SVC_DIR/pids"
    : > "$SVC_DIR/netns"
    SVC_RUN_ID=${SVC_DIR##*.} SVC_LAST_PID=
    export XDG_RUNTIME_DIR="$SVC_DIR/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR" "$SVC_DIR/home" || { services_stop; return 1; }

    local step
    for step in svc_start_display svc_start_session_bus svc_start_system_bus svc_start_avahi svc_start_logind \
                svc_start_pulseaudio svc_start_natpmp_router; do
        if ! "$step"; then
            echo "services: $step failed" >&2
            services_stop
            return 1
        fi
    done
}

# Stops every service in reverse order of start, with whatever each started in turn, then deletes the
# namespaces and the run's folder. Safe to call twice and after a partial start.
services_stop() {
    [ -n "${SVC_DIR:-}" ] && [ -d "$SVC_DIR" ] || return 0
    local pid
    if [ -f "$SVC_DIR/pids" ]; then
        for pid in $(tac "$SVC_DIR/pids"); do svc_kill_tree "$pid"; done
    fi
    if [ -f "$SVC_DIR/netns" ]; then
        local ns
        for ns in $(tac "$SVC_DIR/netns"); do
            # A process left in the namespace would keep it (and its veth pair) alive.
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
            ip netns delete "$ns" 2>/dev/null
        done
    fi
    rm -rf "$SVC_DIR"
    unset SVC_DIR $(echo "$SVC_EXPORTS" | tr '|' ' ')
    eval "${SVC_SAVED_ENV:-}"
    unset SVC_SAVED_ENV
}

# Kills a process and everything it started (found by parent id), children first, then waits briefly.
svc_kill_tree() {
    local pid=$1 child
    [ -d "/proc/$pid" ] || return 0
    for child in $(svc_children "$pid"); do svc_kill_tree "$child"; done
    kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 30); do
        [ -d "/proc/$pid" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ] || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
}

svc_children() {
    ps -o pid= --ppid "$1" 2>/dev/null
}

# Runs a command in the background with its output in $SVC_DIR/<name>.log and records its pid.
svc_spawn() {
    local name=$1
    shift
    "$@" < /dev/null > "$SVC_DIR/$name.log" 2>&1 &
    echo $! >> "$SVC_DIR/pids"
    SVC_LAST_PID=$!
}

# Polls a check for up to twenty seconds (a loaded machine starts slowly), or until the daemon started last
# has exited; on failure shows the end of the daemon's log.
svc_wait() {
    local what=$1 log=$2
    shift 2
    local i
    for i in $(seq 400); do
        "$@" > /dev/null 2>&1 && return 0
        [ -n "${SVC_LAST_PID:-}" ] && ! kill -0 "$SVC_LAST_PID" 2>/dev/null && break
        sleep 0.05
    done
    echo "services: $what did not come up; the end of $log:" >&2
    tail -n 20 "$SVC_DIR/$log" >&2 2>/dev/null
    return 1
}

svc_bus_has_name() {
    dbus-send "--$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner "string:$2"
}

svc_has_window() {
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

# Xvfb on a display it picks free itself, with a window manager.
svc_start_display() {
    : > "$SVC_DIR/display"
    svc_spawn xvfb Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3> "$SVC_DIR/display"
    svc_wait Xvfb xvfb.log grep -q '[0-9]' "$SVC_DIR/display" || return 1
    export DISPLAY=":$(head -n1 "$SVC_DIR/display")"
    svc_wait "the X display" xvfb.log xdpyinfo || return 1
    svc_spawn openbox env HOME="$SVC_DIR/home" openbox --sm-disable
    svc_wait openbox openbox.log svc_has_window
}

# The session bus: gnome-keyring's Secret Service with its keyring unlocked (kept in a scratch HOME), the
# AT-SPI bus with accessibility on, and dunst for notifications; trayer joins the display as a tray host.
svc_start_session_bus() {
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    # Without DISPLAY, services the bus starts on demand cannot open windows: a keyring prompt (gcr-prompter)
    # would otherwise sit on the test display, take the keyboard and wait for an answer that never comes.
    svc_spawn session-bus env -u DISPLAY dbus-daemon --session --nofork --nopidfile \
        --address="$DBUS_SESSION_BUS_ADDRESS"
    svc_wait "the session bus" session-bus.log dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.ListNames || return 1

    mkdir -m 700 -p "$SVC_DIR/keyring-home"
    printf 'ci-keyring' | env -u XDG_DATA_HOME -u DISPLAY HOME="$SVC_DIR/keyring-home" \
        gnome-keyring-daemon --unlock --components=secrets > "$SVC_DIR/keyring.log" 2>&1
    # The daemon forks away; the bus tells its pid. It claims the name a moment after returning, and asking
    # before that would make the bus start another one.
    svc_wait gnome-keyring keyring.log svc_bus_has_name session org.freedesktop.secrets || return 1
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
        | awk '{ print $NF }' >> "$SVC_DIR/pids"

    svc_spawn at-spi-bus /usr/libexec/at-spi-bus-launcher --launch-immediately
    svc_wait "the AT-SPI bus" at-spi-bus.log svc_bus_has_name session org.a11y.Bus || return 1
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
        string:org.a11y.Status string:IsEnabled variant:boolean:true > /dev/null || return 1

    # Debian's settings, plus a rule that keeps the services' smoke check out of the history that tests of
    # notifications read.
    # dunst's context menu goes to a stand-in for dmenu: it keeps what dunst offered in dunst-menu.offered
    # and picks the first "Allow" line that holds the text a test left in dunst-menu.pick.
    cat > "$SVC_DIR/dunst-menu" <<MENU
#!/bin/sh
offered=\$(cat)
printf '%s\n' "\$offered" > "$SVC_DIR/dunst-menu.offered"
pick=\$(cat "$SVC_DIR/dunst-menu.pick" 2>/dev/null)
printf '%s\n' "\$offered" | grep -F -- "\$pick" | grep -F -m1 Allow
MENU
    chmod 755 "$SVC_DIR/dunst-menu"
    { sed "s|^\( *\)dmenu = .*|\1dmenu = $SVC_DIR/dunst-menu|" /etc/xdg/dunst/dunstrc 2>/dev/null
      printf '\n[ostrel_services_smoke]\n    appname = ostrel-services-smoke\n    history_ignore = yes\n'
    } > "$SVC_DIR/dunstrc"
    svc_spawn dunst env HOME="$SVC_DIR/home" dunst -config "$SVC_DIR/dunstrc"
    svc_wait dunst dunst.log svc_bus_has_name session org.freedesktop.Notifications || return 1

    svc_spawn trayer trayer --edge top --align right --widthtype pixel --width 100 --height 24
    svc_wait trayer trayer.log svc_tray_owned
}

svc_tray_owned() {
    [ -d "/proc/$SVC_LAST_PID" ] && xwininfo -root -children | grep -qi trayer
}

# A system bus of this run's own (no fixed socket, no pid file, no service activation) with the system's
# access rules, so avahi-daemon and logind may claim their names on it.
svc_start_system_bus() {
    local socket="$SVC_DIR/system_bus_socket"
    cat > "$SVC_DIR/system-bus.conf" << EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
EOF
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
    svc_spawn system-bus dbus-daemon --config-file="$SVC_DIR/system-bus.conf" --nofork --nopidfile
    svc_wait "the system bus" system-bus.log dbus-send --system --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}

svc_add_netns() {
    ip netns add "$1" || return 1
    echo "$1" >> "$SVC_DIR/netns"
    ip -n "$1" link set lo up
}

# avahi-daemon in a network namespace holding only a loopback, so nothing is announced on the machine's
# networks; clients reach it over the system bus, a socket file that crosses namespaces. A mount namespace
# gives it a /run/avahi-daemon (pid file and socket) of its own.
svc_start_avahi() {
    export OSTREL_MDNS_NETNS="ostrel-mdns-$SVC_RUN_ID"
    svc_add_netns "$OSTREL_MDNS_NETNS" || return 1
    ip -n "$OSTREL_MDNS_NETNS" link set lo multicast on || return 1
    cat > "$SVC_DIR/avahi-daemon.conf" << 'EOF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
EOF
    mkdir -p /run/avahi-daemon
    svc_spawn avahi ip netns exec "$OSTREL_MDNS_NETNS" unshare -m sh -c \
        'mount --make-rprivate / && mount -t tmpfs -o mode=755 tmpfs /run/avahi-daemon &&
         exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' avahi "$SVC_DIR/avahi-daemon.conf"
    svc_wait avahi-daemon avahi.log svc_bus_has_name system org.freedesktop.Avahi || return 1
    svc_wait "avahi-daemon's start-up" avahi.log grep -q 'Server startup complete' "$SVC_DIR/avahi.log"
}

# systemd-logind, for sleep and idle inhibitors. Its state folder (/run/systemd) is this run's own through a
# mount namespace, and a drop-in there has it ignore power and lid keys, so it never acts on the machine.
svc_start_logind() {
    mkdir -p "$SVC_DIR/logind-run/logind.conf.d"
    cat > "$SVC_DIR/logind-run/logind.conf.d/ostrel-tests.conf" << 'EOF'
[Login]
HandlePowerKey=ignore
HandlePowerKeyLongPress=ignore
HandleSuspendKey=ignore
HandleHibernateKey=ignore
HandleLidSwitch=ignore
HandleLidSwitchExternalPower=ignore
HandleLidSwitchDocked=ignore
HandleRebootKey=ignore
IdleAction=ignore
KillUserProcesses=no
NAutoVTs=0
ReserveVT=0
EOF
    svc_spawn logind unshare -m sh -c \
        'mount --make-rprivate / && mount --bind "$1" /run/systemd && exec /lib/systemd/systemd-logind' \
        logind "$SVC_DIR/logind-run"
    svc_wait systemd-logind logind.log svc_bus_has_name system org.freedesktop.login1
}

svc_start_pulseaudio() {
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR/pulse"
    svc_spawn pulseaudio env HOME="$SVC_DIR/home" pulseaudio --daemonize=no --exit-idle-time=-1 -n \
        --disallow-exit --log-target=stderr \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
        --load="module-null-sink sink_name=ci_sink sink_properties=device.description=CISink" \
        --load="module-remap-source master=ci_sink.monitor source_name=ci_mic source_properties=device.description=CIMic" \
        --load="module-always-sink"
    svc_wait PulseAudio pulseaudio.log pactl info || return 1
    pactl set-default-sink ci_sink && pactl set-default-source ci_mic
}

# A home router answering NAT-PMP/PCP: miniupnpd in a gateway namespace (LAN 192.168.77.1, WAN wan0 with
# the public address 1.2.3.4 it reports), and a client namespace at 192.168.77.2 routed through it.
# Nothing routes out of the two namespaces.
svc_start_natpmp_router() {
    export OSTREL_NATPMP_GW_NETNS="ostrel-gw-$SVC_RUN_ID" OSTREL_NATPMP_NETNS="ostrel-cli-$SVC_RUN_ID"
    local gw=$OSTREL_NATPMP_GW_NETNS cli=$OSTREL_NATPMP_NETNS
    svc_add_netns "$gw" && svc_add_netns "$cli" || return 1
    # Made straight inside the namespaces: a fixed name in the machine's own namespace could meet another run.
    ip link add gw-lan netns "$gw" type veth peer name cl-lan netns "$cli" || return 1
    ip -n "$gw" addr add 192.168.77.1/24 dev gw-lan && ip -n "$gw" link set gw-lan up &&
    ip -n "$cli" addr add 192.168.77.2/24 dev cl-lan && ip -n "$cli" link set cl-lan up &&
    ip -n "$cli" route add default via 192.168.77.1 &&
    ip -n "$gw" link add wan0 type veth peer name wan0-peer &&
    ip -n "$gw" addr add 203.0.113.1/24 dev wan0 && ip -n "$gw" link set wan0 up &&
    ip -n "$gw" link set wan0-peer up || return 1

    # The table and chains miniupnpd adds its rules to (Debian's nft_init.sh cannot run as shipped).
    cat > "$SVC_DIR/miniupnpd.nft" << 'EOF'
table inet filter {
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain miniupnpd { }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
EOF
    ip netns exec "$gw" nft -f "$SVC_DIR/miniupnpd.nft" || return 1
    cat > "$SVC_DIR/miniupnpd.conf" << 'EOF'
ext_ifname=wan0
ext_ip=1.2.3.4
listening_ip=gw-lan
enable_natpmp=yes
enable_upnp=no
secure_mode=yes
system_uptime=yes
uuid=3c1e9a3e-0000-4000-8000-000000000001
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    svc_spawn miniupnpd ip netns exec "$gw" miniupnpd -d -f "$SVC_DIR/miniupnpd.conf" -P "$SVC_DIR/miniupnpd.pid"
    svc_wait miniupnpd miniupnpd.log svc_natpmp_listening "$gw"
}

svc_natpmp_listening() {
    ip netns exec "$1" ss -Hulpn 'sport = :5351' | grep -q miniupnpd
}
