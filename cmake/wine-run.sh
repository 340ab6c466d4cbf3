#!/usr/bin/env bash
# Usage: wine-run.sh PREFIX [PROGRAM ARGUMENTS...]
# Runs a Windows program under wine in the wine prefix PREFIX, which is made on first use;
# without a program, only makes the prefix and starts wine. Needs no display.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all

mkdir -p "$(dirname "$prefix")"
# Under a lock, since tests may start in parallel. wine's server and services are started here
# with their output going nowhere: started by a test program, they would hold the test's output
# pipe open until they end. Kept running for a while, they serve a whole series of test runs.
# The lock's descriptor is kept from them, or they would hold the lock as long as they run.
(
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
        wineboot --init 9>&-
    fi
    if wineserver -p 15 9>&-; then # fails when a server already runs
        wine wineboot 9>&-
    fi
) 9>"$prefix.lock" </dev/null >/dev/null 2>&1

[[ $# -eq 0 ]] && exit 0
# Programs' text output has Windows line ends, which test listings must not see.
wine "$@" | tr -d '\r'
exit "${PIPESTATUS[0]}"
