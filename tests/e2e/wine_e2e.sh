#!/usr/bin/env bash
# The Win32 tarvik.exe and tarvik32.dll under Wine against tarvik-station:
# COM1 (HKLM\Software\Wine\Ports) is the station's pseudo-terminal link.
#   wine_e2e.sh <win32 build dir> <linux build dir holding tarvik-station>
# Uses the Wine prefix that tests/win32/run.sh makes for the build directory.
set -uo pipefail
build=$(cd "$1" && pwd)
linux=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
if [ ! -f "$build/tarvik.exe" ] || [ ! -x "$linux/tarvik-station" ] || ! command -v wine >/dev/null; then
    echo "e2e_wine: needs $build/tarvik.exe, $linux/tarvik-station and wine; skipped"
    exit 77
fi
linux=$(cd "$linux" && pwd)
bash "$src/tests/win32/run.sh" prefix "$build" || exit 1

export WINEPREFIX=$build/wine/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=${WINEARCH:-win64}
unset DISPLAY
# No wineserver -k at the end: other Wine tests may share the prefix; the
# server ends by itself once its last program (the anchor below) has exited.

link=$build/wine/e2e-com1
# --wait: other Wine tests may run in the prefix; their end restarts the server.
"$src/scripts/wine-com" --wait COM1 "$link" >/dev/null 2>&1 || { echo "e2e_wine: scripts/wine-com failed"; exit 1; }
"$src/scripts/wine-com" --wait COM2 "$build/wine/no-such-device" >/dev/null 2>&1

# One Wine program that lives as long as this run keeps the Wine server and
# Wine's own services up, started here with no test's pipes in their hands.
# Otherwise every tarvik.exe a test starts with its output on a pipe starts
# them anew, they inherit that pipe, and the test waits for them to end
# before it sees the tool's end of output: about 2 s a run instead of 0.1 s.
# Its input is this script's pipe: closed at the end, the program ends, and
# the server with it as when any Wine program ends.
coproc anchor { exec wine cmd.exe >/dev/null 2>&1; }
anchor_pid=$anchor_PID
trap 'exec {anchor[1]}>&- 2>/dev/null; wait "$anchor_pid" 2>/dev/null' EXIT
# Whichever of the two starts the server and the services, neither holds a
# pipe of a test; once this one has ended, the server is up.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
[ "$("$src/scripts/wine-com" COM1)" = "$link" ] || { echo "e2e_wine: COM1 is not mapped to $link"; exit 1; }

tests=("${@:3}")
[ ${#tests[@]} -eq 0 ] && tests=(CliTest SessionTest.test_clean_session FaultPointTest.test_failures_are_named
                                 ReportTest WineConsoleTest)
python3 "$here/e2e.py" --bin "$linux" --exe "wine $build/tarvik.exe" --com1-link "$link" \
    "${tests[@]}" || exit 1
# The Win32 tool's help texts and usage errors against tests/e2e/golden.
python3 "$here/pin.py" --bin "$linux" --exe "wine $build/tarvik.exe" HelpPin
