# Sourced by the private test desktops (scripts/headless, scripts/headless-wayland,
# scripts/headless-gnome): their session bus and how they end.
#
# A desktop marks every process it starts with VELKO_TEST_DESKTOP (its own folder). The bus hands
# its environment on to the services it starts, so whatever the desktop starts, directly or through
# the bus, carries the mark, and the desktop stops each of them by its process id when it ends.
# The bus starts only the services the desktop hands it, not all that this computer has installed
# for sessions, and writes their output to a log of the desktop: none of them holds the caller's
# output open.

desktop_pids=()
desktop_keep=""

# desktop_failed NAME REASON LOG...: a desktop that is installed but did not start fails its
# test rather than letting it skip: says so with the end of its logs, keeps its folder for them
# and ends with status 1, without running the command. (A missing program is no such failure: the
# command then runs, told that the desktop is not installed, and may skip.)
desktop_failed() {
    local name="$1" reason="$2"
    shift 2
    desktop_keep=1
    echo "$name: installed but did not start, so the test fails: $reason" >&2
    echo "$name: its logs stay in $VELKO_TEST_DESKTOP: $*" >&2
    tail -n 20 "$@" >&2 2>/dev/null || true
    exit 1
}

# desktop_mark FOLDER: marks what is started from here on.
desktop_mark() {
    export VELKO_TEST_DESKTOP="$1"
}

# desktop_bus FOLDER SERVICE_FILE...: starts the desktop's session bus with its socket, log and
# service folder in FOLDER; only the services named by the given files can be started through it.
# Exports DBUS_SESSION_BUS_ADDRESS; fails when the bus does not come up.
desktop_bus() {
    local dir="$1"
    shift
    mkdir -p "$dir/services"
    [ $# -eq 0 ] || ln -s -t "$dir/services" "$@"
    cat >"$dir/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
    # The services it starts inherit this environment, the bus's own address included.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile </dev/null >"$dir/bus.log" 2>&1 &
    desktop_pids+=($!)
    local _
    for _ in $(seq 1 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetId >/dev/null 2>&1 && return 0
        desktop_alive "${desktop_pids[-1]}" || break
        sleep 0.05
    done
    echo "test desktop: its session bus did not start: $(tail -n 3 "$dir/bus.log" | tr '\n' ' ')" >&2
    return 1
}

# desktop_alive PID: the process runs (an ended child not yet reaped does not count).
desktop_alive() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat:0:1}" != Z ]
}

# The processes that carry this desktop's mark. A shell sees the environment it was started with,
# not what it exported since: the desktop's own shell does not count itself, and the search runs
# without the mark so as not to find itself.
desktop_marked() {
    env -u VELKO_TEST_DESKTOP sh -c \
        'grep -lszxF -e "VELKO_TEST_DESKTOP=$1" /proc/[0-9]*/environ | cut -d/ -f3' \
        sh "$VELKO_TEST_DESKTOP" || true
}

# Stops what the desktop started: asks each to end, then ends those that did not within three
# seconds. Returns 0.
desktop_stop() {
    local pid round left
    local -A asked=()
    for round in $(seq 1 60); do
        left=()
        # Searched again each round: a process may have started another meanwhile.
        for pid in "${desktop_pids[@]}" $(desktop_marked); do
            desktop_alive "$pid" || continue
            left+=("$pid")
            [ -n "${asked[$pid]:-}" ] && continue
            kill "$pid" 2>/dev/null || true
            asked[$pid]=1
        done
        [ ${#left[@]} -eq 0 ] && break
        [ "$round" = 60 ] && kill -KILL "${left[@]}" 2>/dev/null
        sleep 0.05
    done
    for pid in "${desktop_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    return 0
}
