#!/usr/bin/env bash
# The end-to-end run: the real application hosts on X display A, a viewer of the real client service runs on
# display B (tests/e2e/ViewerDriverMain.cpp), and every check looks at the result through a tool the project
# did not write (xclip, xdotool, import, ffprobe, xev, AT-SPI, sha256sum, python3).
#
#   tests/e2e/viewer_host.sh [build folder]        (default build/test; needs root, like the test services)
#
# Each side has its own Xvfb, HOME with XDG folders, session bus with gnome-keyring and the AT-SPI bus, dunst,
# and PulseAudio with a null sink. Both share the private system bus with avahi-daemon of
# scripts/test-services.sh (started here when not running yet) and the relay stand-in on 127.0.0.1.
# Every process started here is ended by its pid. Prints "N passed, M failed"; exits 1 when a check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build/test}" && pwd)
py=/usr/bin/python3
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1

run=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e.XXXXXX")
chmod 755 "$run"
pids=()
passed=0
failed=0
started_services=0

log() { printf '[%s] %s\n' "$(date +%T)" "$*"; }

stop_all() {
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
        pid=${pids[i]}
        kill -CONT "$pid" 2> /dev/null
        kill -TERM "$pid" 2> /dev/null
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 40); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
        kill -KILL "$pid" 2> /dev/null
    done
    exec 7>&- 8>&- 2> /dev/null
    if [ "$started_services" = 1 ]; then services_stop; fi
    if [ -n "${E2E_KEEP:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap stop_all EXIT
# A signal ends the run through the exit trap, so nothing is left behind.
trap 'exit 1' TERM INT HUP

# The system bus with avahi-daemon: the test services' own, or started now.
if [ -z "${DBUS_SYSTEM_BUS_ADDRESS:-}" ] || [ -z "${OSTREL_MDNS_NETNS:-}" ]; then
    source "$source_dir/scripts/test-services.sh"
    services_start || exit 1
    started_services=1
    trap stop_all EXIT
fi
export DBUS_SYSTEM_BUS_ADDRESS

# Polls a command for up to $1 seconds.
wait_for() {
    local deadline=$(($(date +%s%N) + $1 * 1000000000))
    shift
    while :; do
        "$@" > /dev/null 2>&1 && return 0
        [ "$(date +%s%N)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# Runs a command as one side sees the machine: its display, buses, folders and sound server.
side_env() {
    local side=$1 root=$run/$1
    echo HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share" \
        XDG_STATE_HOME="$root/home/.local/state" XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/run" \
        TMPDIR="$root/tmp" DISPLAY="$(cat "$root/display")" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/run/bus" \
        PULSE_SERVER="unix:$root/run/pulse/native" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}
on() {
    local side=$1
    shift
    env $(side_env "$side") "$@"
}
# Starts a process of one side in the background, its output in $run/<side>-<name>.log.
spawn() {
    local side=$1 name=$2
    shift 2
    # exec: the pid kept is the program's own, so a signal sent to it reaches the program.
    (exec env $(side_env "$side") "$@") < /dev/null > "$run/$side-$name.log" 2>&1 &
    pids+=($!)
    last_pid=$!
}

make_side() {
    local side=$1 root=$run/$1
    mkdir -p "$root/tmp" "$root/home/.config/ostrel" "$root/home/.local/share" "$root/home/.local/state" "$root/home/.cache" \
        "$root/home/Documents" "$root/home/Downloads" "$root/home/Desktop"
    mkdir -m 700 -p "$root/run" "$root/run/pulse"
    cat > "$root/home/.config/user-dirs.dirs" << 'EOF'
XDG_DESKTOP_DIR="$HOME/Desktop"
XDG_DOCUMENTS_DIR="$HOME/Documents"
XDG_DOWNLOAD_DIR="$HOME/Downloads"
EOF
    # The relay stand-in for both; the host relays a coding agent's questions (a setting with no switch yet).
    printf '{"relayBaseURL": "ws://127.0.0.1:%s", "claudeAlerts": true}\n' "$relay_port" \
        > "$root/home/.config/ostrel/standard.json"

    : > "$root/display"
    Xvfb -displayfd 3 -screen 0 "$2" -noreset -nolisten tcp 3> "$root/display" < /dev/null > "$run/$side-xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 20 grep -q '[0-9]' "$root/display" || return 1
    echo ":$(head -n1 "$root/display")" > "$root/display"
    wait_for 20 on "$side" xdpyinfo || return 1
    spawn "$side" openbox openbox --sm-disable
    wait_for 20 on "$side" sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || return 1

    spawn "$side" bus env -u DISPLAY dbus-daemon --session --nofork --nopidfile --address="unix:path=$root/run/bus"
    wait_for 20 test -S "$root/run/bus" || return 1
    printf 'e2e-keyring' | on "$side" env -u DISPLAY gnome-keyring-daemon --unlock --components=secrets \
        > "$run/$side-keyring.log" 2>&1
    wait_for 20 on "$side" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets || return 1
    pids+=($(on "$side" dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{ print $NF }'))
    spawn "$side" at-spi /usr/libexec/at-spi-bus-launcher --launch-immediately
    wait_for 20 on "$side" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner string:org.a11y.Bus || return 1
    on "$side" dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
        string:org.a11y.Status string:IsEnabled variant:boolean:true > /dev/null || return 1
    # dunst's context menu goes to a stand-in for dmenu that keeps what it was offered and picks "Allow".
    sed "s|^\( *\)dmenu = .*|\1dmenu = $run/dunst-menu|" /etc/xdg/dunst/dunstrc > "$root/dunstrc"
    spawn "$side" dunst dunst -config "$root/dunstrc"
    wait_for 20 on "$side" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications || return 1

    # The sink renders as a speaker does, never rewriting what it rendered: its monitor then records what was
    # played, where a rewind would leave the already-recorded silence in place of sound that came late.
    spawn "$side" pulseaudio pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --log-target=stderr \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$root/run/pulse/native" \
        --load="module-null-sink sink_name=e2e_sink sink_properties=device.description=E2ESink norewinds=1" \
        --load="module-always-sink"
    wait_for 20 on "$side" pactl info || return 1
    on "$side" pactl set-default-sink e2e_sink
}

check() {
    local name=$1
    shift
    log "check: $name"
    if "$@"; then
        passed=$((passed + 1))
        log "PASS $name"
    else
        failed=$((failed + 1))
        log "FAIL $name"
    fi
}

# The host's journal on A, and whether it holds a line matching an extended regular expression.
journal() { cat "$run/a/home/.local/state/Farlink/sessions.jsonl" 2> /dev/null; }
journal_has() { journal | grep -qE -- "$1"; }

# What the host's window shows, read through AT-SPI: "role<TAB>name" lines.
host_tree() { on a timeout 20 "$py" "$here/atspi.py" dump "Ostrel Host"; }
host_shows() { host_tree | cut -f2 | grep -qxF -- "$1"; }
host_press() { on a timeout 20 "$py" "$here/atspi.py" press "Ostrel Host" "$1"; }

# The viewer's newest status line, and one field of it.
viewer_status() { tail -n1 "$run/b-viewer.out"; }
viewer_field() { viewer_status | jq -r "$1"; }
viewer_has() { viewer_status | jq -e "$1" > /dev/null; }
viewer_say() { echo "$*" >&8; }

cat > "$run/dunst-menu" << 'MENU'
#!/bin/sh
offered=$(cat)
printf '%s\n' "$offered" >> "$(dirname "$0")/dunst-menu.offered"
printf '%s\n' "$offered" | grep -F -m1 Allow
MENU
chmod 755 "$run/dunst-menu"

# The relay stand-in, driven through a pipe held open on descriptor 7.
mkfifo "$run/relay.in"
node "$source_dir/tests/support/relay-standin.js" < "$run/relay.in" > "$run/relay.out" 2> "$run/relay.err" &
pids+=($!)
exec 7> "$run/relay.in"
wait_for 20 grep -q '^[0-9]' "$run/relay.out" || { echo "the relay stand-in did not start" >&2; exit 1; }
relay_port=$(head -n1 "$run/relay.out")

log "setting up display A (host) and display B (viewer)"
make_side a 1280x720x24 || { echo "display A did not come up" >&2; exit 1; }
make_side b 1280x800x24 || { echo "display B did not come up" >&2; exit 1; }

# The host: the real application on A.
spawn a host "$build/ostrel"
host_pid=$last_pid
wait_for 60 host_shows "Ostrel lets your iPhone see and use this Mac, at home or away. Everything is encrypted between your devices." || {
    echo "the host's window did not come up; the end of its log:" >&2
    tail -n 30 "$run/a-host.log" >&2
    exit 1
}

# The viewer on B, its commands through a pipe held open on descriptor 8.
mkfifo "$run/viewer.in"
(exec env $(side_env b) "$build/ostrel-viewer-driver" --dump "$run/stream.h264") < "$run/viewer.in" \
    > "$run/b-viewer.out" 2> "$run/b-viewer.log" &
pids+=($!)
exec 8> "$run/viewer.in"
wait_for 30 viewer_has '.deviceID | length == 16' || { echo "the viewer did not start" >&2; tail "$run/b-viewer.log" >&2; exit 1; }

# E2E_HOLD=1: waits here until $run/go exists, for looking at both sides by hand (env in $run/<side>.env).
if [ -n "${E2E_HOLD:-}" ]; then
    side_env a > "$run/a.env"
    side_env b > "$run/b.env"
    log "holding; touch $run/go to go on"
    while [ ! -e "$run/go" ]; do sleep 1; done
fi

# 1. Pairing by the host's link; the codes match; the Mac is listed with a link key.
approval_code() {
    host_tree | awk -F'\t' 'shown { print $2; exit } $2 == "Only allow if your iPhone shows this same code:" { shown = 1 }'
}
# Where a control of the viewer's window is on B's screen, "x y" (its centre) or "x y width height", read
# through AT-SPI.
viewer_where() { on b timeout 20 "$py" "$here/atspi.py" where "Ostrel Viewer" "$1"; }
viewer_box() { on b timeout 20 "$py" "$here/atspi.py" box "Ostrel Viewer" "$1"; }
# Presses a control of the viewer's window as a user does: a click at its place on B's screen. The pointer
# then leaves the window, so it rests on no picture whose moves would reach A.
viewer_click() {
    local at
    at=$(viewer_where "$1") || return 1
    on b xdotool mousemove $at click 1 mousemove 1279 799
}
# Picks an item of a control's menu: a click on the control (with "arrow": on the arrow of a button whose menu
# sits beside it) opens the menu, and the item is clicked once it shows.
viewer_pick() {
    local control=$1 item=$2 box
    if [ "${3:-}" = arrow ]; then
        box=($(viewer_box "$control")) || return 1
        on b xdotool mousemove $((box[0] + box[2] - 4)) $((box[1] + box[3] / 2)) click 1
    else
        viewer_click "$control" || return 1
    fi
    wait_for 10 viewer_where "$item" || {
        log "B's window shows: $(on b timeout 20 "$py" "$here/atspi.py" dump "Ostrel Viewer" | grep -i menu | tr '\t\n' ':;')"
        on b xdotool key Escape
        return 1
    }
    viewer_click "$item"
}
has_approval_code() { [ -n "$(approval_code)" ]; }
a_clipboard_has() { on a xclip -o -selection clipboard 2> /dev/null | grep -qF -- "$1"; }
check_pairing() {
    # The first pairing starts from the set-up steps, later ones from the list of iPhones.
    host_press "Show code" || host_press "Pair another iPhone…" || return 1
    wait_for 10 host_press "Copy pairing link" || { log "no \"Copy pairing link\" on A"; return 1; }
    local link
    wait_for 5 a_clipboard_has '://'
    link=$(on a xclip -o -selection clipboard)
    log "pairing link on A's clipboard: ${link%%\?*}?…"
    [[ $link == *://*\?* ]] || return 1
    # Typed into the viewer's field, then "Pair".
    wait_for 20 viewer_where "Pairing link" || { log "no pairing field on B"; return 1; }
    on b xdotool mousemove $(viewer_where "Pairing link") click 1
    on b xdotool type --delay 5 -- "$link"
    on b xdotool mousemove $(viewer_where "Pair") click 1
    wait_for 30 viewer_has '.verificationCode != null' || { log "the viewer shows no code: $(viewer_status)"; return 1; }
    local code shown
    code=$(viewer_field .verificationCode)
    wait_for 15 has_approval_code
    shown=$(approval_code)
    log "viewer's code $code, host's approval card $shown"
    [ -n "$code" ] && [ "$code" = "$shown" ] || return 1
    host_press "Codes match — Allow" || return 1
    wait_for 20 viewer_has '.paired | any(.linkKey)' || { log "not paired: $(viewer_status)"; return 1; }
}
check "1 pairing" check_pairing

# The colour at a point of a side's screen, as "r g b" (0-255), read with ImageMagick's import.
pixel() {
    on "$1" import -window root -crop "1x1+$2+$3" txt:- 2> /dev/null |
        sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p;s/.*: ([ ]*\([0-9.]*\),[ ]*\([0-9.]*\),[ ]*\([0-9.]*\)).*/\1 \2 \3/p' |
        head -n1 | awk '{ printf "%d %d %d\n", $1, $2, $3 }'
}
# The centre of the viewer's picture on B's screen, "x y".
picture_centre() { viewer_field '.pictureCentre | "\(.[0]) \(.[1])"'; }
# Whether the centre of the viewer's picture shows about this colour (coded video is not exact).
b_centre_is() {
    local want=($1 $2 $3) got
    got=($(pixel b $(picture_centre)))
    [ ${#got[@]} = 3 ] || return 1
    local i d
    for i in 0 1 2; do
        d=$((got[i] - want[i]))
        [ ${d#-} -le 48 ] || return 1
    done
}
# A full-screen window of one colour on A; its pid is in last_pid.
colour_window() {
    spawn a "colour-$1" xterm -fullscreen -title "e2e-$1" -bg "$1" -fg "$1" -e sleep 600
    wait_for 10 on a xdotool search --onlyvisible --name "e2e-$1"
}

# 2. Video: the dump decodes at the stream's size, a colour on A shows in B's picture, fps above 0.
check_video() {
    # The Mac's row's "Connect", which takes the best route.
    wait_for 20 viewer_click "Connect" || { log "no \"Connect\" on B"; return 1; }
    wait_for 40 viewer_has '.authorized and .streaming and .streamSize != null and .pictureCentre != null' ||
        { log "no stream: $(viewer_status)"; return 1; }
    # Whatever the colours and the frame rate say, ffprobe judges the dump below.
    local shown=0
    colour_window red || shown=1
    red_pid=$last_pid
    wait_for 10 b_centre_is 255 0 0 ||
        { log "B's picture centre $(picture_centre) shows $(pixel b $(picture_centre)), not red"; shown=1; }
    colour_window '#00ff00' || shown=1
    green_pid=$last_pid
    local start end
    start=$(date +%s%N)
    if wait_for 20 b_centre_is 0 255 0; then
        end=$(date +%s%N)
        # A figure to read, not a pass mark: a loaded machine takes longer.
        log "latency: the new colour showed on B after $(((end - start) / 1000000)) ms"
    else
        log "B's picture centre shows $(pixel b $(picture_centre)), not green"
        shown=1
    fi
    wait_for 5 viewer_has '.fps > 0' || { log "fps: $(viewer_field .fps)"; shown=1; }
    viewer_say "stop-dump"
    wait_for 5 test -s "$run/stream.h264.count" || return 1
    local dumped width height probe
    dumped=$(cat "$run/stream.h264.count")
    width=$(viewer_field '.streamSize.width | floor')
    height=$(viewer_field '.streamSize.height | floor')
    probe=$(ffprobe -v error -show_frames -of json "$run/stream.h264" 2> "$run/ffprobe.err")
    local decoded sizes
    decoded=$(jq '.frames | length' <<< "$probe")
    sizes=$(jq -r '[.frames[] | "\(.width)x\(.height)"] | unique | join(" ")' <<< "$probe")
    log "dump: $dumped frames written, ffprobe decoded $decoded of $sizes; the stream is $width x $height"
    [ -s "$run/ffprobe.err" ] && { log "ffprobe: $(head -n3 "$run/ffprobe.err")"; return 1; }
    [ "$dumped" -gt 0 ] && [ "$decoded" = "$dumped" ] && [ "$sizes" = "${width}x$height" ] && [ "$shown" = 0 ]
}
check "2 video" check_video

# 3. Input: a click, keys, and Ctrl+C as the other side's shortcut.
pointer_at_a_centre() {
    local x y
    eval "$(on a xdotool getmouselocation --shell)"
    x=$((X - 640)) y=$((Y - 360))
    [ ${x#-} -le 1 ] && [ ${y#-} -le 1 ]
}
check_input() {
    on a xdotool mousemove 10 10
    on b xdotool mousemove $(picture_centre) click 1
    wait_for 5 pointer_at_a_centre || { log "A's pointer: $(on a xdotool getmouselocation)"; return 1; }
    kill "$red_pid" "$green_pid" 2> /dev/null

    spawn a xev xev -geometry 600x400+340+160
    wait_for 10 on a xdotool search --onlyvisible --name "Event Tester" || return 1
    on a xdotool search --onlyvisible --name "Event Tester" windowactivate --sync 2> /dev/null
    on b xdotool key --delay 80 a b
    local code_a code_b
    code_a=$(on a xmodmap -pke | awk '$4 == "a" { print $2; exit }')
    code_b=$(on a xmodmap -pke | awk '$4 == "b" { print $2; exit }')
    wait_for 5 grep -q "keycode $code_b (keysym 0x62, b)" "$run/a-xev.log" ||
        { log "xev on A saw: $(grep -o 'keycode [0-9]* (keysym [^)]*)' "$run/a-xev.log" | sort -u | tr '\n' ';')"; return 1; }
    grep -q "keycode $code_a (keysym 0x61, a)" "$run/a-xev.log" || return 1
    kill "$last_pid" 2> /dev/null

    # A text field on A with its text selected; Ctrl+C typed on B copies it on A.
    spawn a entry "$py" -c '
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="e2e-entry")
e = Gtk.Entry(text="copied on A by a key of B")
w.add(e)
w.connect("destroy", Gtk.main_quit)
w.show_all()
e.grab_focus()
e.select_region(0, -1)
Gtk.main()'
    entry_pid=$last_pid
    wait_for 10 on a xdotool search --onlyvisible --name "e2e-entry" || return 1
    on a xdotool search --onlyvisible --name "e2e-entry" windowactivate --sync 2> /dev/null
    on a sh -c 'printf before | xclip -selection clipboard'
    on b xdotool key ctrl+c
    wait_for 5 a_clipboard_has "copied on A by a key of B" ||
        { log "A's clipboard: $(on a xclip -o -selection clipboard 2>&1 | head -c 80)"; return 1; }
    kill "$entry_pid" 2> /dev/null
}
check "3 input" check_input

# 4. Clipboard both ways: text, then a PNG image.
clipboard_of() { on "$1" xclip -o -selection clipboard "${@:2}" 2> /dev/null; }
# Puts a file on a side's clipboard; the xclip that owns it is ended at the end of the run.
set_clipboard() {
    local side=$1 file=$2
    shift 2
    spawn "$side" xclip xclip -quiet -selection clipboard "$@" -i "$file"
}
clipboard_is() { [ "$(clipboard_of "$1")" = "$2" ]; }
# The image on a side's clipboard has the size and first pixel of the one put on the other.
image_on_clipboard_is() {
    clipboard_of "$1" -t image/png > "$run/got.png" || return 1
    [ "$(identify -format '%w %h %[pixel:p{1,1}]' "$run/got.png" 2> /dev/null)" = "$2" ]
}
check_clipboard() {
    printf 'copied on A at %s' "$(date +%N)" > "$run/a-text"
    set_clipboard a "$run/a-text"
    wait_for 10 clipboard_is b "$(cat "$run/a-text")" || { log "B's clipboard: $(clipboard_of b | head -c 80)"; return 1; }
    wait_for 5 viewer_has '.clipboardNotice == "Copied on Mac"' ||
        { log "the viewer's notice: $(viewer_field .clipboardNotice)"; return 1; }

    printf 'copied on B at %s' "$(date +%N)" > "$run/b-text"
    set_clipboard b "$run/b-text"
    wait_for 5 clipboard_is b "$(cat "$run/b-text")" || return 1
    # Sent from the toolbar's menu, as a user does. The clicks reach the viewer after the display told it of the
    # new owner, so it reads the copy just made.
    wait_for 30 viewer_pick "Connection" "Send clipboard" || { log "no \"Send clipboard\" on B"; return 1; }
    wait_for 10 clipboard_is a "$(cat "$run/b-text")" || { log "A's clipboard: $(clipboard_of a | head -c 80)"; return 1; }

    local want
    convert -size 40x30 xc:'#2040c0' "$run/a.png"
    want=$(identify -format '%w %h %[pixel:p{1,1}]' "$run/a.png")
    set_clipboard a "$run/a.png" -t image/png
    wait_for 15 image_on_clipboard_is b "$want" ||
        { log "B's clipboard image: $(identify "$run/got.png" 2>&1 | head -c 200)"; return 1; }
    convert -size 24x16 xc:'#c04020' "$run/b.png"
    want=$(identify -format '%w %h %[pixel:p{1,1}]' "$run/b.png")
    set_clipboard b "$run/b.png" -t image/png
    wait_for 5 image_on_clipboard_is b "$want" || return 1
    wait_for 30 viewer_pick "Connection" "Send clipboard" || { log "no \"Send clipboard\" on B"; return 1; }
    wait_for 15 image_on_clipboard_is a "$want" ||
        { log "A's clipboard image: $(identify "$run/got.png" 2>&1 | head -c 200)"; return 1; }
}
check "4 clipboard" check_clipboard

# 6. Files: what another program leaves in B's shared outbox reaches A at the next sign-in; saved on the host's
# offer card, it lands in A's Downloads/Ostrel unchanged.
check_files() {
    local group=$run/b/home/.local/share/ostrel/group.com.harvelin.ostrel
    head -c 300000 /dev/urandom > "$run/shared.bin"
    wait_for 20 viewer_click "Disconnect" || { log "no \"Disconnect\" on B"; return 1; }
    wait_for 10 viewer_has '.authorized == false' || return 1
    on b "$py" - "$group" "$run/shared.bin" << 'PY' || return 1
import fcntl, json, os, shutil, sys
group, source = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(group, "Outbox"), mode=0o700, exist_ok=True)
with open(os.path.join(group, ".lock"), "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    shutil.copy(source, os.path.join(group, "Outbox", "shared from B.bin"))
    path = os.path.join(group, "defaults.json")
    settings = json.load(open(path)) if os.path.exists(path) else {}
    settings.setdefault("outbox", []).append({"file": "shared from B.bin"})
    json.dump(settings, open(path, "w"))
PY
    # "Local network" in the menu beside the Mac's "Connect".
    wait_for 20 viewer_pick "Connect" "Local network" arrow || { log "no \"Local network\" on B"; return 1; }
    wait_for 30 viewer_has '.authorized' || { log "not signed in again: $(viewer_status)"; return 1; }
    wait_for 20 host_press "Save" || { log "no file offer on A"; return 1; }
    local landed=$run/a/home/Downloads/Ostrel/shared\ from\ B.bin
    wait_for 20 test -s "$landed" || { log "A's Downloads/Ostrel: $(ls "$run/a/home/Downloads/Ostrel" 2>&1)"; return 1; }
    wait_for 10 sh -c "[ \"\$(sha256sum < '$landed')\" = \"\$(sha256sum < '$run/shared.bin')\" ]" ||
        { log "sha256 differs: $(sha256sum "$landed" "$run/shared.bin")"; return 1; }
}
check "6 files" check_files

# 5. Sound: a tone played into A's sink comes out of B's (its own sound server, so nothing is heard twice).
# Records what a side's sink plays, 16-bit mono at 48 kHz, into $run/<side>-sound.raw; the recorder's pid is in
# last_pid.
record_sink() {
    (exec env $(side_env "$1") parec -d e2e_sink.monitor --raw --format=s16le --rate=48000 --channels=1) \
        > "$run/$1-sound.raw" 2> "$run/$1-parec.log" &
    pids+=($!)
    last_pid=$!
}
# Logs what a side's recording holds; succeeds when the tone is in it.
tone_heard() {
    local verdict found
    verdict=$("$py" "$here/tone.py" find 440 48000 < "$run/$1-sound.raw" 2>&1)
    found=$?
    log "${1^^}'s sink: $verdict"
    return $found
}
check_sound() {
    wait_for 20 viewer_has '.streaming' || { log "not streaming: $(viewer_status)"; return 1; }
    record_sink b
    local recorder=$last_pid
    # What A's own sink carries, to tell a silent host from a silent viewer.
    record_sink a
    local a_recorder=$last_pid
    "$py" "$here/tone.py" make 440 4 48000 |
        on a pacat --raw --format=s16le --rate=48000 --channels=1 2> "$run/a-pacat.log"
    sleep 1
    kill "$recorder" "$a_recorder"
    tone_heard b && return 0
    # Which side went quiet.
    tone_heard a
    log "A records: $(on a pactl list source-outputs | grep -E 'Source:|Corked|Mute|Sample ' | tr -s ' \t\n' ' ')"
    log "B plays: $(on b pactl list sink-inputs | grep -E 'Sink:|Corked|Mute|Volume: front|Sample ' | tr -s ' \t\n' ' ')"
    return 1
}
check "5 sound" check_sound

# 7. Keep-alive: a host that stops answering is dropped within 8 to 10 s and redialled; once it answers again the
# session and the picture come back by themselves.
# The drops B's viewer has recorded, one JSON record a line, read from its settings file.
drops() {
    "$py" - "$run/b/home/.config/ostrel/standard.json" << 'PY'
import base64, json, sys
settings = json.load(open(sys.argv[1]))
# A list of records is kept as its JSON text in Base64 under "$data".
for key, value in settings.items():
    if key.startswith("drops.") and isinstance(value, dict) and "$data" in value:
        for record in json.loads(base64.b64decode(value["$data"])):
            print(json.dumps(record, ensure_ascii=False))
PY
}
drop_recorded() { drops | grep -qF '"Mac stopped answering · '; }
check_keepalive() {
    wait_for 20 viewer_has '.authorized and .streaming and .fps > 0' || { log "not streaming: $(viewer_status)"; return 1; }
    drop_recorded && { log "a drop was recorded before the host stopped"; return 1; }
    local start end
    start=$(date +%s%N)
    kill -STOP "$host_pid"
    wait_for 14 drop_recorded
    end=$(date +%s%N)
    local took=$(((end - start) / 100000000))
    log "the drop was recorded $((took / 10)).$((took % 10)) s after the host stopped"
    wait_for 5 viewer_has '.reconnecting' || { log "no redial: $(viewer_status)"; kill -CONT "$host_pid"; return 1; }
    kill -CONT "$host_pid"
    # Silence is counted from the last answer, which came up to one ping (2 s) before the stop, and is looked at
    # every ping: 8 to 10 s after that answer is 6 to 10 s after the stop, plus a moment for a loaded machine.
    drop_recorded && [ "$took" -ge 60 ] && [ "$took" -le 110 ] || return 1
    wait_for 40 viewer_has '.authorized and .streaming and .fps > 0 and (.reconnecting | not)' ||
        { log "not back: $(viewer_status)"; return 1; }
    wait_for 10 journal_has 'iPhone: .*Redial 1 of' ||
        { log "no route-log lines in A's journal: $(journal | grep -c 'iPhone: ')"; return 1; }
}
check "7 keep-alive" check_keepalive

# 9. An agent's question: shown by B's notification daemon, answered there with "Allow", heard by the host, which
# presses Return in the agent's window (a stand-in terminal named after the project that keeps the key it got).
b_notifications_above() { [ "$(on b dunstctl count displayed)" -gt "$1" ]; }
check_agent_ask() {
    local events=$run/a/home/.local/share/ClaudeAlerts/events.jsonl
    mkdir -p "$(dirname "$events")"
    wait_for 10 viewer_has '.authorized' || return 1
    local key=$run/agent-key
    spawn a agent xterm -title "e2e-project: agent" -e "$py" -c '
import sys, tty
tty.setraw(0)
key = sys.stdin.read(1)
open(sys.argv[1], "w").write(repr(key))' "$key"
    local agent=$last_pid
    wait_for 10 on a xdotool search --onlyvisible --name "e2e-project: agent" || { log "no agent window on A"; return 1; }
    local before
    before=$(on b dunstctl count displayed)
    printf '{"ts": %s.5, "kind": "waiting", "project": "e2e-project", "message": "May I run the tests?"}\n' \
        "$(date +%s)" >> "$events"
    wait_for 15 b_notifications_above "$before" ||
        { log "dunst on B shows $(on b dunstctl count displayed) notifications"; return 1; }
    on b dunstctl context
    wait_for 10 journal_has '(Allowed|Declined) agent in e2e-project|Couldn.t find the agent window for e2e-project' ||
        { log "offered: $(cat "$run/dunst-menu.offered" 2>/dev/null | tr '\n' ';'); journal: $(journal | tail -n2)"; return 1; }
    log "the host: $(journal | grep -oE '(Allowed|Declined) agent in e2e-project|Couldn.t find the agent window for e2e-project' | tail -n1)"
    journal_has '"Allowed agent in e2e-project"' || return 1
    # Allow is Return in the agent's window.
    wait_for 10 grep -qxF "'\\r'" "$key" || { log "the agent window got $(cat "$key" 2>&1)"; return 1; }
    kill "$agent" 2> /dev/null
    wait_for 10 sh -c "[ \$($(side_env b) dunstctl count displayed) = $before ]" || { log "the notification stays"; return 1; }
}
check "9 agent ask" check_agent_ask

# 8. Routes while streaming: over the relay, back to the local network, and a relay that refuses.
drop_count() { drops | wc -l; }
host_parked() { grep -E '^(open|closed) [^ ]+ wait' "$run/relay.out" | tail -n1 | grep -q '^open'; }
check_routes() {
    wait_for 20 viewer_has '.authorized and .streaming' || { log "not streaming: $(viewer_status)"; return 1; }
    local drops
    drops=$(drop_count)
    # The host parks again on the relay after the keep-alive check: the relay stand-in's events tell when.
    wait_for 30 host_parked || { log "the host is not parked on the relay"; return 1; }
    viewer_say "route relay"
    wait_for 20 viewer_has '.routeNote == "Now on Pontreve"' || { log "over the relay: $(viewer_status)"; return 1; }
    viewer_say "route wifi"
    wait_for 20 viewer_has '.routeNote == "Now on Wi-Fi" and .route == "Local Wi-Fi"' ||
        { log "back on Wi-Fi: $(viewer_status)"; return 1; }
    wait_for 5 viewer_has '.streaming and .fps > 0' || { log "the stream stopped: $(viewer_status)"; return 1; }
    [ "$(drop_count)" = "$drops" ] || { log "a drop was recorded"; return 1; }

    echo "refuse 4029" >&7
    viewer_say "route relay"
    wait_for 20 viewer_has '.routeNote | tostring | contains("Pontreve says too many tries this minute")' ||
        { log "after the refusal: $(viewer_status)"; return 1; }
    log "the note: $(viewer_field .routeNote)"
    viewer_has '.authorized and .route == "Local Wi-Fi"' && [ "$(drop_count)" = "$drops" ]
}
check "8 routes" check_routes

# 10. Closing the viewer: the host hears why, and nothing dials again.
connections_in_journal() { journal | grep -cE 'Session authorized for|Remote connection in from|is trying to pair'; }
check_disconnect() {
    # The window manager closes the focused window (Alt+F4), as a user does.
    on b xdotool search --onlyvisible --name "Ostrel ·" windowactivate --sync key alt+F4 2> /dev/null
    wait_for 10 journal_has 'iPhone said bye: ended on iPhone' ||
        { log "journal ends: $(journal | tail -n3)"; return 1; }
    local before
    before=$(connections_in_journal)
    sleep 10
    [ "$(connections_in_journal)" = "$before" ] || { log "a new connection: $(journal | tail -n2)"; return 1; }
}

# Whether a side's keyboard focus is on the window.
has_focus() { [ "$(on "$1" xdotool getwindowfocus 2> /dev/null)" = "$2" ]; }
# The application on B opens a viewer window on Ctrl+Shift+K.
check_shortcut() {
    spawn b app "$build/ostrel"
    local app=$last_pid
    wait_for 60 on b xdotool search --onlyvisible --name "^Ostrel Host$" || { log "no host window on B"; return 1; }
    local window
    window=$(on b xdotool search --onlyvisible --name "^Ostrel Host$" | head -n1)
    # A key pressed before the window has the keyboard focus goes nowhere: pressed once the focus is there.
    on b xdotool windowactivate "$window" 2> /dev/null
    wait_for 20 has_focus b "$window" || { log "the host window never got the focus: $(on b xdotool getwindowfocus)"; return 1; }
    on b xdotool key ctrl+shift+k
    wait_for 20 on b xdotool search --onlyvisible --name "^Control another Mac$" ||
        { log "B's windows: $(on b xdotool search --onlyvisible --name . getwindowname %@ 2>&1 | tr '\n' ';')"
          on b import -window root "$run/b-shortcut.png"; return 1; }
    kill "$app"
}
# Before the disconnect check: after openbox has closed a window on Alt+F4 there, it also closed the next window
# that appeared on B, a tenth of a second after it was shown.
check "viewer window by shortcut" check_shortcut
check "10 disconnect" check_disconnect

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
