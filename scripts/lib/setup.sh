# Shared setup steps for the project's scripts (source it from bash):
#   tvk_install PACKAGE...   installs the Debian packages that are missing
#   tvk_build_linux [TARGET...]  configures build/linux as scripts/test does
#                            and builds the targets (all when none given)
#   tvk_build_win32 [TARGET...]  the same for build/win32 (the DLL, mingw-w64)
# Output of the steps goes to build/logs/; a failing step shows its log tail.

TVK_ROOT=${TVK_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
TVK_LOGS=${TVK_LOGS:-$TVK_ROOT/build/logs}

# What the Linux library, its tools and its tests need to configure and build.
TVK_LINUX_PACKAGES=(cmake ninja-build g++ binutils python3 libgtest-dev libgmock-dev googletest
                    libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config
                    libtomlplusplus-dev libsqlite3-dev libcpp-httplib-dev libssl-dev libmosquitto-dev)
# What the Win32 build needs besides, and Wine to run it.
TVK_WIN32_PACKAGES=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine64 wine32:i386)

tvk_jobs() {
    local j
    j=$(nproc 2>/dev/null || echo 4)
    [ "$j" -gt 8 ] && j=8
    echo "$j"
}

tvk_show_log() {
    printf -- '---- %s (last 60 lines)\n' "$1"
    tail -n 60 "$1"
    printf -- '----\n'
}

tvk_install() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    mkdir -p "$TVK_LOGS"
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo[@]}" dpkg --add-architecture i386
    fi
    if ! { DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"; } \
        >"$TVK_LOGS/apt.log" 2>&1 </dev/null; then
        tvk_show_log "$TVK_LOGS/apt.log"
        echo "FAILED: package installation"
        return 1
    fi
}

tvk_build_linux() {
    mkdir -p "$TVK_LOGS"
    if ! cmake -S "$TVK_ROOT" -B "$TVK_ROOT/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$TVK_LOGS/linux-configure.log" 2>&1; then
        tvk_show_log "$TVK_LOGS/linux-configure.log"
        echo "FAILED: configure build/linux"
        return 1
    fi
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    if ! cmake --build "$TVK_ROOT/build/linux" -j "$(tvk_jobs)" "${targets[@]}" \
        >"$TVK_LOGS/linux-build.log" 2>&1; then
        tvk_show_log "$TVK_LOGS/linux-build.log"
        echo "FAILED: build build/linux"
        return 1
    fi
}

tvk_build_win32() {
    mkdir -p "$TVK_LOGS"
    if ! cmake -S "$TVK_ROOT" -B "$TVK_ROOT/build/win32" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TVK_ROOT/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$TVK_LOGS/win32-configure.log" 2>&1; then
        tvk_show_log "$TVK_LOGS/win32-configure.log"
        echo "FAILED: configure build/win32"
        return 1
    fi
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    if ! cmake --build "$TVK_ROOT/build/win32" -j "$(tvk_jobs)" "${targets[@]}" \
        >"$TVK_LOGS/win32-build.log" 2>&1; then
        tvk_show_log "$TVK_LOGS/win32-build.log"
        echo "FAILED: build build/win32"
        return 1
    fi
}
