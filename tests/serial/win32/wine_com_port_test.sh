#!/usr/bin/env bash
# Usage: wine_com_port_test.sh TEST_PROGRAM WINE_RUN WINE_PREFIX
# Makes COM5 and COM12 of the wine prefix the two ends of a socat pseudo-terminal pair (wine
# maps COMn through $WINEPREFIX/dosdevices/comN), then runs TEST_PROGRAM under wine with
# WINE_RUN (cmake/wine-run.sh). COM12 takes the \\.\ device path that COM10 and above need.
set -euo pipefail
program=$1
wine_run=$2
prefix=$3

"$wine_run" "$prefix"

work=$(mktemp -d)
socat_pid=
cleanup() {
    rm -f "$prefix/dosdevices/com5" "$prefix/dosdevices/com12"
    if [[ -n "$socat_pid" ]]; then kill "$socat_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

socat pty,rawer,link="$work/a" pty,rawer,link="$work/b" 2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 100); do
    [[ -e "$work/a" && -e "$work/b" ]] && break
    sleep 0.05
done
if [[ ! -e "$work/a" || ! -e "$work/b" ]]; then
    echo "socat made no pseudo-terminal pair:" >&2
    cat "$work/socat.log" >&2
    exit 1
fi
# Holding both device ends open keeps socat from ending the pair when a test closes a port.
exec 3<>"$work/a" 4<>"$work/b"

ln -sfn "$(readlink -f "$work/a")" "$prefix/dosdevices/com5"
ln -sfn "$(readlink -f "$work/b")" "$prefix/dosdevices/com12"

"$wine_run" "$prefix" "$program" 3>&- 4>&-
