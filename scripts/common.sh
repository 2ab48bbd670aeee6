#!/usr/bin/env bash
# Shared by the scripts (sourced): build parallelism, and who owns what a run under sudo writes.

# OSTREL_JOBS: how many compile jobs (and test processes) at once; the core count when unset.
ostrel_jobs() {
    local jobs=${OSTREL_JOBS:-$(nproc)}
    if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
        echo "OSTREL_JOBS must be a positive whole number, not '$jobs'" >&2
        return 1
    fi
    echo "$jobs"
}

# True when run by root through sudo on behalf of another user: then only package installation and the
# services that need root run as root, and everything written into the clone belongs to that user.
under_sudo() {
    [ "$(id -u)" = 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]
}

# Runs a command as the user who called sudo (with their HOME), or as is when not under sudo.
as_user() {
    if under_sudo; then
        local home
        home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
        setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" --init-groups \
            env HOME="${home:-/}" USER="${SUDO_USER:-}" LOGNAME="${SUDO_USER:-}" "$@"
    else
        "$@"
    fi
}

# Under sudo, hands files root wrote (a test run's logs in a build folder) back to the invoking user.
give_back() {
    if under_sudo; then
        local path
        for path in "$@"; do
            [ -e "$path" ] && chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$path"
        done
    fi
    return 0
}

# A compiler cache when the machine has one: a clone builds from the cache that earlier builds of any clone
# filled (paths are made relative to the clone, so its place does not matter). CMake reads the launcher when a
# build folder is first configured, so a script that installs packages calls this again once they are in: a
# fresh machine gets ccache from scripts/deps.sh, and its first build must fill the cache already.
use_compiler_cache() {
    command -v ccache > /dev/null || return 0
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
}
use_compiler_cache
