#!/usr/bin/env bash
# Runs the program's main job: installs what is missing, builds, makes sure a system bus answers with
# the scheduler service registered for activation, and opens ZovWin on $DISPLAY.
#   ZOV_BUILD_DIR  build folder (default build)      ZOV_JOBS  build jobs (default: all cores)
# ZovWin runs as root: it reads and writes raw disks and mounts images.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${ZOV_BUILD_DIR:-build}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ "$(id -u)" -ne 0 ]; then
    echo "run: ZovWin works on raw disks and mounts images, so it runs as root; start this script as root." >&2
    exit 1
fi

bash scripts/setup.sh
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${ZOV_JOBS:-$(nproc)}"

if [ -z "${DISPLAY:-}" ]; then
    echo "run: no display to open ZovWin on (DISPLAY is not set)." >&2
    echo "run: on a machine without one, start it on a virtual display: xvfb-run -a bash scripts/run.sh" >&2
    exit 1
fi

bin=$build/bin
bus_answers() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if ! bus_answers; then
    # No init system started one: start the machine's system bus.
    echo "run: no system bus answers; starting one"
    mkdir -p /run/dbus
    rm -f /run/dbus/pid
    dbus-daemon --system --fork
    for _ in $(seq 50); do bus_answers && break; sleep 0.1; done
    if ! bus_answers; then
        echo "run: the system bus did not start" >&2
        exit 1
    fi
fi

# The service's activation file and bus policy, then the bus reads them.
"$bin/ZovServ" -Service
dbus-send --system --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null

exec "$bin/ZovWin" "$@"
