#!/usr/bin/env bash
# Builds wxWidgets for MSW (static, 64-bit, posix-threads mingw-w64) and the
# libpng it needs, from Debian's own source packages, into a cache folder
# outside the tree that later runs reuse. Prints the folder on stdout.
#
#   scripts/windows/build-wx.sh          build unless cached
#
# The wx version is the one the Linux build uses (libwxgtk3.2-dev); zlib is
# Debian's mingw-w64 build (libz-mingw-w64-dev). Sources come only from the
# Debian mirror this machine is configured for, through a private apt state:
# the system's apt configuration is not changed.
set -euo pipefail

HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
CACHE_ROOT=${LOADER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/loader}

wx_version() {
  local v
  v=$(dpkg-query -W -f='${Version}' libwxgtk3.2-dev 2>/dev/null || true)
  [ -n "$v" ] || v=$(apt-cache policy libwxgtk3.2-dev | awk '/Candidate:/{print $2}')
  [ -n "$v" ] && [ "$v" != "(none)" ] || { echo "build-wx: cannot tell the wxWidgets 3.2 version (libwxgtk3.2-dev)" >&2; exit 1; }
  echo "$v"
}

WX_VERSION=$(wx_version)
PREFIX="$CACHE_ROOT/wx-${WX_VERSION}-msw-static"
if [ -f "$PREFIX/.complete" ] && [ -f "$PREFIX/share/licenses/wxWidgets-licence.txt" ]; then
  echo "$PREFIX"
  exit 0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/loader-wx-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
log() { echo "build-wx: $*" >&2; }

# deb-src lines for the Debian archives apt already uses (binary only today).
apt-cache policy | awk '
  /^ *[0-9]+ (https?|file):/ { uri = $2; split($3, sc, "/"); next_is_release = 1; next }
  next_is_release && /release .*o=Debian,/ { print "deb-src " uri " " sc[1] " " sc[2] }
  { next_is_release = 0 }' | sort -u >"$WORK/sources.list"
if [ ! -s "$WORK/sources.list" ]; then
  echo "build-wx: no Debian archive is configured for apt; cannot fetch the wxWidgets source" >&2
  exit 1
fi
mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/apt/parts" "$WORK/src"
APT_PRIVATE=(-o "Dir::Etc::SourceList=$WORK/sources.list" -o "Dir::Etc::SourceParts=$WORK/apt/parts"
  -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache=$WORK/apt/cache" -o "APT::Sandbox::User=root")
log "fetching the sources of wxwidgets3.2 $WX_VERSION and libpng1.6 from $(awk '{print $2}' "$WORK/sources.list" | sort -u | tr '\n' ' ')"
apt-get "${APT_PRIVATE[@]}" -qq update >&2
# Fetches source package $1 (version $2, or the newest that the mirror really
# holds: an index may name files that a mirror snapshot lacks).
fetch_source() {
  local package=$1 version=${2:-} candidate
  local versions=("$version")
  [ -n "$version" ] || mapfile -t versions < <(apt-cache "${APT_PRIVATE[@]}" showsrc "$package" |
    awk '/^Version:/{print $2}' | sort -V -r -u)
  for candidate in "${versions[@]}"; do
    (cd "$WORK/src" && apt-get "${APT_PRIVATE[@]}" -qq source --download-only "$package=$candidate" >/dev/null 2>&1) &&
      return 0
    log "$package $candidate could not be fetched; trying an older one"
  done
  echo "build-wx: could not fetch the source of $package" >&2
  return 1
}
fetch_source wxwidgets3.2 "$WX_VERSION"
fetch_source libpng1.6
(cd "$WORK/src" && for dsc in *.dsc; do dpkg-source -q -x "$dsc" >/dev/null 2>&1 || { echo "build-wx: dpkg-source -x $dsc failed" >&2; exit 1; }; done)
WX_SRC=$(find "$WORK/src" -maxdepth 1 -type d -name 'wxwidgets3.2-*' | head -n 1)
PNG_SRC=$(find "$WORK/src" -maxdepth 1 -type d -name 'libpng1.6-*' | head -n 1)

# Built in place (wx-config records its prefix); marked complete only at the end,
# so an interrupted build is started afresh next time.
STAGE="$PREFIX"
rm -rf "$STAGE"
mkdir -p "$STAGE"
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib
START=$(date +%s)

log "libpng (static)"
# The builds' own output goes to a log, shown (its end) only when they fail.
(cd "$PNG_SRC" && ./configure -q --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$STAGE" \
  --disable-shared --enable-static CFLAGS="-O2" && make -s -j"$JOBS" && make -s install) >"$WORK/libpng.log" 2>&1 || {
  tail -n 40 "$WORK/libpng.log" >&2
  echo "build-wx: libpng did not build (the end of its log is above)" >&2
  exit 1
}

log "wxWidgets $WX_VERSION (MSW, static, $JOBS jobs)"
mkdir -p "$WORK/wx-build"
# Only what the dialog uses (core and base); the rest would only cost time.
(cd "$WORK/wx-build" && "$WX_SRC/configure" -q --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$STAGE" \
  --with-msw --disable-shared --enable-unicode --disable-debug_info \
  --with-libpng=sys --with-zlib=sys --without-libjpeg --without-libtiff --without-expat --without-liblzma \
  --without-opengl --disable-xrc --disable-html --disable-webview --disable-mediactrl \
  --disable-stc --disable-richtext --disable-aui --disable-ribbon --disable-propgrid --disable-svg \
  --disable-webrequest --disable-sound --disable-joystick --disable-secretstore \
  CPPFLAGS="-I$STAGE/include" LDFLAGS="-L$STAGE/lib" CXXFLAGS="-O2" CFLAGS="-O2" &&
  make -s -j"$JOBS" && make -s install) >"$WORK/wx.log" 2>&1 || {
  tail -n 60 "$WORK/wx.log" >&2
  echo "build-wx: wxWidgets did not build (the end of its log is above)" >&2
  exit 1
}

# The licences that travel with programs linked against these libraries.
mkdir -p "$PREFIX/share/licenses"
cp "$WX_SRC/docs/licence.txt" "$PREFIX/share/licenses/wxWidgets-licence.txt"
cp "$WX_SRC/docs/lgpl.txt" "$PREFIX/share/licenses/wxWidgets-lgpl.txt"
cp "$PNG_SRC/LICENSE" "$PREFIX/share/licenses/libpng-LICENSE.txt"
echo "$WX_VERSION" >"$PREFIX/.complete"
log "done in $(($(date +%s) - START)) s: $PREFIX"
echo "$PREFIX"
