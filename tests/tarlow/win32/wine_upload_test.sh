#!/usr/bin/env bash
# Usage: wine_upload_test.sh TARLOW_EXE WINE_RUN WINE_PREFIX
# tarlow.exe under wine uploads through COM7, which the wine prefix maps to a socat
# pseudo-terminal with lrzsz's rx at its far end; rx's file must be the upload padded with
# blanks. Then a COM port that does not exist must be reported as a user sees it.
set -euo pipefail
tarlow=$1
wine_run=$2
prefix=$3

"$wine_run" "$prefix"

work=$(mktemp -d)
socat_pid=
cleanup() {
    rm -f "$prefix/dosdevices/com7"
    if [[ -n "$socat_pid" ]]; then kill "$socat_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# 300 bytes: two whole blocks and one padded with 84 blanks.
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 37 + 11) & 0xFF for i in range(300)))' >"$work/app.ldr"

# rx on a pipe, not on the pseudo-terminal: on a terminal it flushes the line as it exits and
# its last ACK can be lost. rx takes only relative output names. timeout ends a stuck exchange,
# and with it the device tarlow waits on.
(cd "$work" && exec timeout 60 socat pty,raw,echo=0,link=port EXEC:'rx -q -c out.bin') 2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 100); do
    [[ -e "$work/port" ]] && break
    sleep 0.05
done
[[ -e "$work/port" ]] || fail "socat made no pseudo-terminal: $(cat "$work/socat.log")"
ln -sfn "$(readlink -f "$work/port")" "$prefix/dosdevices/com7"

status=0
(cd "$work" && "$wine_run" "$prefix" "$tarlow" app.ldr COM7 115200) >"$work/out.txt" 2>"$work/err.txt" || status=$?
[[ $status -eq 0 ]] || fail "exit code $status; stderr: $(cat "$work/err.txt")"
# Windows writes its line ends as CR LF; whether wine passes them on differs between versions.
[[ "$(tr -d '\r' <"$work/out.txt" | tail -c 24)" == $'\nUpload was successful.' ]] ||
    fail "standard output: $(cat -A "$work/out.txt")"
wait "$socat_pid" || fail "rx failed: $(cat "$work/socat.log")"
socat_pid=
{ cat "$work/app.ldr"; printf '%84s' ''; } | cmp - "$work/out.bin" || fail "rx received other bytes"

status=0
(cd "$work" && "$wine_run" "$prefix" "$tarlow" app.ldr COM200 115200) >"$work/out.txt" 2>"$work/err.txt" || status=$?
[[ $status -eq 1 ]] || fail "missing port: exit code $status"
# Standard error comes straight from wine, with Windows line ends.
[[ "$(tr -d '\r' <"$work/err.txt")" == $'\nError: Cannot open com port: COM200' ]] ||
    fail "missing port: standard error: $(cat -A "$work/err.txt")"
[[ "$(tr -d '\r' <"$work/out.txt" | cat -A)" == '$' ]] || fail "missing port: standard output: $(cat -A "$work/out.txt")"
echo "tarlow.exe uploaded through wine's COM7 to rx, and reported a missing COM port"
