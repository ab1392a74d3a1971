#!/usr/bin/env bash
# Runs Win32 test programs under Wine.
#
#   tests/win32/run.sh prefix <win32 build dir>
#       makes the Wine prefix <build dir>/wine/prefix unless it is made
#       (wine_prefix.sh: a half-made one is made anew, a failure retried once)
#   tests/win32/run.sh plain <win32 build dir> <program.exe> [args...]
#       runs a program that needs no serial line
#   tests/win32/run.sh line <win32 build dir> <program.exe> [args...]
#       runs a program against a socat pseudo-terminal pair whose one end is
#       COM1 (HKLM\Software\Wine\Ports) and whose other end is served by
#       line_peer.py, which logs what it receives to <build dir>/wine/peer.log;
#       the word @PEERLOG@ in the arguments becomes the log's Windows path.
#       A second pair joins COM3 and COM4 directly; a program hangs it up by
#       making the file $TVK_WINE_WORK/hangup-com3 (gone again once it is).
#       It shuts the Wine session down at the end, so nothing else may run
#       in the prefix meanwhile (ctest: RUN_SERIAL).
#
# Programs run in <build dir>, next to tarvik32.dll. Their output is also
# kept in <build dir>/wine/<program>.out. Every process started here is
# stopped on exit.
set -uo pipefail

mode=$1
build=$(cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$build/wine
mkdir -p "$work"

export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=${WINEARCH:-win64}
unset DISPLAY

pids=()
cleanup() {
    # Only the line run owns the Wine session; plain runs may overlap each other.
    [ "$mode" = line ] && { wineserver -k >/dev/null 2>&1 || true; }
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# A prefix of our own, made once per build directory.
. "$here/wine_prefix.sh"
ensure_prefix || exit 1
[ "$mode" = prefix ] && exit 0

start_dir=$(pwd)
run_program() {
    local name program=$1
    shift
    name=$(basename "$program" .exe)
    case "$program" in /*) ;; *) [ -f "$start_dir/$program" ] && program=$start_dir/$program ;; esac
    set -- "$program" "$@"
    cd "$build"
    timeout 600 wine "$@" </dev/null 2>&1 | tee "$work/$name.out"
    return "${PIPESTATUS[0]}"
}

if [ "$mode" = plain ]; then
    run_program "$@"
    exit $?
fi

# The lines: COM1 to the peer, and COM3 to COM4, each two pseudo-terminals
# joined by socat.
rm -f "$work/com1" "$work/peer" "$work/peer.log" "$work/com3" "$work/com4"
socat pty,raw,echo=0,link="$work/com1" pty,raw,echo=0,link="$work/peer" 2>"$work/socat.log" &
pids+=($!)
socat pty,raw,echo=0,link="$work/com3" pty,raw,echo=0,link="$work/com4" 2>"$work/socat-pair.log" &
pair=$!
pids+=($pair)
for _ in $(seq 100); do
    [ -e "$work/com1" ] && [ -e "$work/peer" ] && [ -e "$work/com3" ] && [ -e "$work/com4" ] && break
    sleep 0.05
done
if [ ! -e "$work/com1" ] || [ ! -e "$work/peer" ] || [ ! -e "$work/com3" ] || [ ! -e "$work/com4" ]; then
    echo "socat did not make the pseudo-terminals"; cat "$work/socat.log" "$work/socat-pair.log"; exit 1
fi
: >"$work/peer.log"
python3 "$here/line_peer.py" "$work/peer" "$work/peer.log" &
pids+=($!)

# COM1 is the line; COM2 names nothing, so opening it must fail.
for port in COM1:com1 COM2:no-such-device COM3:com3 COM4:com4; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "${port%%:*}" /t REG_SZ /d "$work/${port#*:}" /f >/dev/null 2>&1
done
wineserver -w  # the device mappings are read when Wine starts again

# A test hangs the line COM3..COM4 up under an open port by making the file
# hangup-com3 in this folder (TVK_WINE_WORK, Z:-prefixed on the Windows
# side): the socat that joins them is ended, and the file removed once it is.
rm -f "$work/hangup-com3"
(
    while [ ! -e "$work/hangup-com3" ]; do sleep 0.05; done
    kill "$pair" 2>/dev/null
    while kill -0 "$pair" 2>/dev/null; do sleep 0.02; done
    rm -f "$work/hangup-com3"
) &
pids+=($!)
export TVK_WINE_WORK=$work
# The Wine server opens the devices; a line that hangs up under it sends it
# SIGHUP, on which it prints all its objects: into a log of its own.
wineserver -p1 >"$work/wineserver.log" 2>&1

args=()
for a in "$@"; do args+=("${a//@PEERLOG@/Z:$work/peer.log}"); done
run_program "${args[@]}"
exit $?
