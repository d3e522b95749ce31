#!/usr/bin/env bash
# Cross-builds the Windows programs on Debian 12 with mingw-w64 and tests
# them under Wine. Installs what is missing (apt-get), builds wxWidgets for
# MSW once into a cache outside the tree (scripts/windows/build-wx.sh).
#
#   scripts/build-windows.sh             loader.exe, loader-gui.exe, board-sim.exe in $BUILD_DIR
#   scripts/build-windows.sh --test      also runs the Windows tests under Wine
#   scripts/build-windows.sh --package   also makes loader-VERSION-setup.exe and
#                                        loader-VERSION-windows-x64.zip (and tests the installer)
#
# BUILD_DIR defaults to build-windows; JOBS to the number of cores, at most 8;
# LINUX_BUILD_DIR (default build) is the native build whose board-sim and
# loader the tests use, built when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
BUILD_DIR=${BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
TEST=0
PACKAGE=0
for arg in "$@"; do
  case "$arg" in
    --test) TEST=1 ;;
    --package) PACKAGE=1 ;;
    -h | --help)
      sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "build-windows: unknown option '$arg' (see --help)" >&2
      exit 2
      ;;
  esac
done

PACKAGES=(
  cmake make pkg-config dpkg-dev git
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev libcli11-dev googletest libwxgtk3.2-dev
  wine wine64 nsis zip unzip srecord xvfb xauth xdotool x11-apps
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "build-windows: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

WX_PREFIX=$(JOBS=$JOBS scripts/windows/build-wx.sh)

cmake -S . -B "$BUILD_DIR" \
  -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DLOADER_WERROR=ON \
  -DLOADER_WX_PREFIX="$WX_PREFIX" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
for exe in loader.exe loader-gui.exe board-sim.exe; do
  [ -f "$BUILD_DIR/$exe" ] || { echo "build-windows: $BUILD_DIR/$exe was not built" >&2; exit 1; }
done
echo "build-windows: $(cd "$BUILD_DIR" && ls -l loader.exe loader-gui.exe board-sim.exe | awk '{printf "%s %s bytes; ", $9, $5}')"

# Wine is the test harness: where it truly cannot run Windows programs (its
# own cmd.exe fails), the tests are skipped with the reason, never passed.
wine_ready() {
  [ "$TEST" = 1 ] || [ "$PACKAGE" = 1 ] || return 0
  local prefix out
  prefix=$(realpath -m "$BUILD_DIR/wineprefix")
  out=$(WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wine cmd /c echo ready 2>&1 | tr -d "\r")
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  if ! grep -qx ready <<<"$out"; then
    echo "build-windows: SKIPPED the Windows tests and the installer test: Wine cannot run Windows programs here:" >&2
    echo "$out" | tail -n 3 >&2
    return 1
  fi
}
if ! wine_ready; then
  [ "$PACKAGE" = 1 ] && cmake --build "$BUILD_DIR" --target windows_package
  exit 0
fi
if [ "$TEST" = 1 ]; then
  BUILD_DIR=$BUILD_DIR LINUX_BUILD_DIR=${LINUX_BUILD_DIR:-build} scripts/windows/test.sh
fi
if [ "$PACKAGE" = 1 ]; then
  cmake --build "$BUILD_DIR" --target windows_package
  BUILD_DIR=$BUILD_DIR scripts/windows/installer-test.sh
fi
