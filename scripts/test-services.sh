#!/usr/bin/env bash
# Starts the real services the integration tests need, each private to this run, and stops them.
# Source it, then: services_start; trap services_stop EXIT

SVC_DIR=${SVC_DIR:-$(mktemp -d /tmp/ostrel-services.XXXXXX)}
export SVC_DIR

services_start() {
    mkdir -p "$SVC_DIR"
    : > "$SVC_DIR/pids"
    export XDG_RUNTIME_DIR="$SVC_DIR/runtime"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    start_secret_service
}

# A private session bus with gnome-keyring's Secret Service, its keyring unlocked, kept in a scratch HOME.
start_secret_service() {
    dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-pid \
        > "$SVC_DIR/session-bus.pid" 2> "$SVC_DIR/session-bus.log"
    cat "$SVC_DIR/session-bus.pid" >> "$SVC_DIR/pids"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    mkdir -p "$SVC_DIR/keyring-home"
    printf 'ci-keyring' | env -u XDG_DATA_HOME HOME="$SVC_DIR/keyring-home" \
        gnome-keyring-daemon --unlock --components=secrets > "$SVC_DIR/keyring.log" 2>&1
    # The daemon claims its bus name a moment after it returns; until then the bus would start another one.
    local owner="" tries
    for tries in $(seq 50); do
        owner=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null) && break
        sleep 0.1
    done
    if [ -z "$owner" ]; then
        echo "gnome-keyring did not start; see $SVC_DIR/keyring.log" >&2
        return 1
    fi
    echo "$owner" | awk '{ print $NF }' >> "$SVC_DIR/pids"
}

services_stop() {
    if [ -f "$SVC_DIR/pids" ]; then
        tac "$SVC_DIR/pids" | while read -r pid; do kill "$pid" 2>/dev/null || true; done
    fi
    rm -rf "$SVC_DIR"
}
