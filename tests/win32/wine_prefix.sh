# Makes the Wine prefix of a build directory. Sourced by run.sh, which has
# set WINEPREFIX, WINEARCH, WINEDEBUG and WINEDLLOVERRIDES; $work is the
# folder that holds the prefix, its lock and its logs.
#
# A prefix counts as made only once $prefix_made is in it. wineboot stamps a
# prefix as current (.update-timestamp) before it installs the DLLs, so a run
# stopped half-way (a test timeout on a loaded machine, an interrupted build)
# leaves a prefix that every later "wineboot -i" takes as made: its 32-bit
# side stays empty, and every 32-bit program, wineboot's own first process
# among them, ends at once with "could not load kernel32.dll, status
# c0000135". Such a prefix is made anew; a failed attempt is retried once in
# a fresh directory. Only the Wine server of this prefix is ever waited for or
# stopped (wineserver finds it from WINEPREFIX): other prefixes' servers on
# the machine belong to other runs.

prefix_made=$WINEPREFIX/.tarvik-prefix-made

# Waits for this prefix's server to end by itself (it does once its last
# program has exited) and stops it if it has not within $1 seconds.
end_own_server() {
    [ -d "$WINEPREFIX" ] || return 0
    timeout "$1" wineserver -w >/dev/null 2>&1 && return 0
    wineserver -k >/dev/null 2>&1
    timeout 30 wineserver -w >/dev/null 2>&1
}

# Stops what still runs in a prefix that is not made and removes it; a
# failed attempt's prefix is kept aside (as prefix.failed) until the next
# attempt has ended, so the fresh one cannot even reuse its directory's inode,
# which names the server's socket.
discard_prefix() {  # keep-aside: yes/no
    [ -e "$WINEPREFIX" ] || return 0
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1
        timeout 30 wineserver -w >/dev/null 2>&1
    fi
    rm -rf "$work/prefix.failed"
    if [ "$1" = yes ]; then mv "$WINEPREFIX" "$work/prefix.failed"; else rm -rf "$WINEPREFIX"; fi
}

# Whether the prefix holds what the tests need; says what is missing.
prefix_works() {
    local dir
    [ -f "$WINEPREFIX/system.reg" ] || { echo "check: no system.reg in the prefix"; return 1; }
    for dir in system32 $([ "$WINEARCH" = win64 ] && echo syswow64); do
        [ -s "$WINEPREFIX/drive_c/windows/$dir/kernel32.dll" ] ||
            { echo "check: no $dir/kernel32.dll in the prefix"; return 1; }
    done
    # Every test program is 32-bit.
    timeout 60 wine cmd.exe /c exit 0 || { echo "check: a 32-bit program does not start"; return 1; }
    end_own_server 60
}

# One attempt, with Wine's errors kept in the log (the tests run with -all).
make_attempt() {  # log
    local rc
    echo "wineboot -i in $WINEPREFIX, $(date '+%F %T'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >"$1"
    WINEDEBUG=fixme-all timeout -k 10 300 wineboot -i >>"$1" 2>&1
    rc=$?
    end_own_server 60
    [ $rc -eq 0 ] || { echo "wineboot -i exited with $rc" >>"$1"; return 1; }
    prefix_works >>"$1" 2>&1
}

# What to look at when both attempts failed.
report_prefix_failure() {
    local uid log dir
    uid=$(id -u)
    echo "FAILED: the Wine prefix $WINEPREFIX could not be made (two attempts, the second in a fresh directory)"
    for log in "$work/wineboot.log" "$work/wineboot-retry.log"; do
        [ -f "$log" ] || continue
        echo "---- what Wine said: ${log#"$work"/} (last 40 lines)"
        tail -n 40 "$log"
    done
    echo "---- Wine"
    echo "$(wine --version 2>&1) ($(command -v wine))"
    dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' wine wine64 wine32:i386 libwine 2>/dev/null
    echo "---- environment"
    env | grep -E '^(WINE[A-Z_]*|TMPDIR|XDG_RUNTIME_DIR|HOME|USER|DISPLAY|LANG|LC_ALL)=' | sort
    echo "uid $uid; server directory named in the prefix: $(cat "$WINEPREFIX/wineserver" 2>/dev/null || echo none)"
    if [ -d "/run/user/$uid" ]; then
        echo "/run/user/$uid exists: every prefix's server is in /run/user/$uid/wine"
    else
        echo "no /run/user/$uid: each prefix's server is in its own directory under ${TMPDIR:-/tmp}"
    fi
    echo "prefix: $(ls -A "$WINEPREFIX" 2>/dev/null | tr '\n' ' ')"
    for dir in system32 syswow64; do
        echo "  $dir: $(ls "$WINEPREFIX/drive_c/windows/$dir" 2>/dev/null | wc -l) files"
    done
    echo "Wine servers running for uid $uid (all prefixes): $(pgrep -c -u "$uid" -x wineserver64 || true)"
    echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs;" \
        "memory available $(awk '/^MemAvailable/ { print int($2 / 1024) " MiB" }' /proc/meminfo);" \
        "free space $(df -Ph "$work" | awk 'NR == 2 { print $4 }')"
}

# Makes the prefix unless it is made; the lock keeps two callers from making
# it at once. Wine never gets the lock's descriptor (9>&-): the server it
# starts would hold the lock for as long as it runs.
ensure_prefix() {
    [ -f "$prefix_made" ] && return 0
    exec 9>"$work/prefix.lock"
    flock 9
    if [ ! -f "$prefix_made" ] && ! make_prefix 9>&-; then
        exec 9>&-
        return 1
    fi
    exec 9>&-
}

make_prefix() {
    rm -f "$work/wineboot.log" "$work/wineboot-retry.log"
    discard_prefix no
    if ! make_attempt "$work/wineboot.log"; then
        echo "The Wine prefix could not be made; once more in a fresh directory. Wine said:"
        tail -n 20 "$work/wineboot.log"
        discard_prefix yes
        if ! make_attempt "$work/wineboot-retry.log"; then
            report_prefix_failure
            rm -rf "$work/prefix.failed"
            return 1
        fi
        rm -rf "$work/prefix.failed"
    fi
    wine --version >"$prefix_made" 2>&1
}
