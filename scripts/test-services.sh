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
}

services_stop() {
    if [ -f "$SVC_DIR/pids" ]; then
        tac "$SVC_DIR/pids" | while read -r pid; do kill "$pid" 2>/dev/null || true; done
    fi
    rm -rf "$SVC_DIR"
}
