#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a temporary
# root and checks what a user would get: the files, the dependencies, and the
# unpacked programs running.
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION COMMIT WITH_GUI(0|1)
set -uo pipefail
BUILD_DIR=$1 SOURCE_DIR=$2 VERSION=$3 COMMIT=$4 WITH_GUI=$5
# The caller's loader settings (LOADER_USB and the rest, the config file)
# must not reach the programs under test.
unset LOADER_USB LOADER_SERIAL LOADER_BAUD LOADER_UDP LOADER_DEVICE LOADER_SERIAL_NUMBER
export XDG_CONFIG_HOME=/nonexistent/loader-tests/config

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs dpkg-dev)"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The package goes to a private directory, so a cpack run by hand in the build
# tree neither disturbs this test nor is disturbed by it.
if ! (cd "$BUILD_DIR" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  die "cpack -G DEB failed"
fi
deb=$tmp/out/loader_${VERSION}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$tmp/out" >&2; die "no $(basename "$deb")"; }
grep -qi "warning" "$tmp/cpack.log" && { grep -i warning "$tmp/cpack.log" >&2; fail "cpack warned"; }

root=$tmp/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x failed"

# The files.
expected=(
  usr/bin/loader
  usr/bin/board-sim
  usr/lib/udev/rules.d/70-loader-hid.rules
  usr/share/man/man1/loader.1.gz
  usr/share/man/man1/board-sim.1.gz
  usr/share/bash-completion/completions/loader
  usr/share/doc/loader/copyright
  usr/share/doc/loader/changelog.gz
)
if [ "$WITH_GUI" = 1 ]; then
  expected+=(
    usr/bin/loader-gui
    usr/share/man/man1/loader-gui.1.gz
    usr/share/applications/loader-gui.desktop
    usr/share/icons/hicolor/16x16/apps/loader-gui.png
    usr/share/icons/hicolor/32x32/apps/loader-gui.png
    usr/share/mime/packages/loader.xml
  )
fi
for f in "${expected[@]}"; do
  [ -s "$root/$f" ] || fail "missing from the package: /$f"
done
for f in "$root"/usr/bin/*; do
  [ -x "$f" ] || fail "${f#"$root"} is not executable"
done
cmp -s "$root/usr/lib/udev/rules.d/70-loader-hid.rules" "$SOURCE_DIR/udev/70-loader-hid.rules" ||
  fail "the packaged udev rule differs from udev/70-loader-hid.rules"
cmp -s "$root/usr/share/bash-completion/completions/loader" "$SOURCE_DIR/completion/loader.bash" ||
  fail "the packaged completion differs from completion/loader.bash"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$(basename "$page") is not a valid gzip file"
  grep -q '@PROJECT_VERSION@' <(gzip -dc "$page") && fail "$(basename "$page") has an unfilled @PROJECT_VERSION@"
  grep -q "^\.TH .*\"loader $VERSION\"" <(gzip -dc "$page") || fail "$(basename "$page") does not name version $VERSION"
done
unexpected=$(cd "$root" && find . -type f | grep -Ev '^\./usr/(bin|lib/udev/rules\.d|share/(man/man1|bash-completion/completions|applications|icons|mime/packages|doc/loader))/')
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# "Open with": the desktop entry takes a file and names the HEX type, and the
# MIME definition gives that type to *.hex and *.ihx in any case.
if [ "$WITH_GUI" = 1 ]; then
  entry=$root/usr/share/applications/loader-gui.desktop
  grep -qx 'Exec=loader-gui %f' "$entry" || fail "the desktop entry does not pass the file: $(grep ^Exec= "$entry")"
  grep -qx 'MimeType=text/x-ihex;' "$entry" || fail "the desktop entry names no HEX type: $(grep ^MimeType= "$entry")"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refuses the desktop entry"
  fi
  if command -v update-mime-database >/dev/null; then
    mkdir -p "$tmp/mime/packages" && cp "$root/usr/share/mime/packages/loader.xml" "$tmp/mime/packages/"
    if update-mime-database "$tmp/mime" >/dev/null 2>&1; then
      for glob in '*.hex' '*.ihx'; do
        grep -qxF "50:text/x-ihex:$glob" "$tmp/mime/globs2" || fail "the MIME definition does not claim $glob"
      done
    else
      fail "update-mime-database refuses usr/share/mime/packages/loader.xml"
    fi
  fi
fi

# The control data: runtime libraries only, and the maintainer scripts.
control() { dpkg-deb -f "$deb" "$1"; }
[ "$(control Package)" = loader ] || fail "Package: $(control Package)"
[ "$(control Version)" = "$VERSION" ] || fail "Version: $(control Version)"
depends=$(control Depends)
echo "Depends: $depends"
names=$(echo "$depends" | sed -E 's/[,|]/\n/g' | sed -E 's/\(.*\)//; s/[[:space:]]//g; s/:.*//' | grep -v '^$')
grep -qx libc6 <<<"$names" || fail "Depends lacks libc6 (dpkg-shlibdeps did not run?)"
grep -qx libstdc++6 <<<"$names" || fail "Depends lacks libstdc++6"
if [ "$WITH_GUI" = 1 ]; then
  grep -q '^libwxgtk' <<<"$names" || fail "Depends lacks the wxWidgets GTK runtime"
  grep -qx adwaita-icon-theme <<<"$names" || fail "Depends lacks adwaita-icon-theme (the message box icons)"
fi
build_only=$(grep -E -- '-dev$|-dbg$|^(cmake|pkg-config|build-essential|gcc|g\+\+|clang|dpkg-dev)' <<<"$names")
[ -z "$build_only" ] || fail "Depends names packages for building only: $build_only"
[ "$(control Recommends)" = bash-completion ] || fail "Recommends: $(control Recommends) (the completion needs bash-completion)"
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
  [ -x "$tmp/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$tmp/control/$script" || fail "$script is not valid sh"
  grep -q 'udevadm control --reload' "$tmp/control/$script" || fail "$script does not reload the udev rules"
done

# The unpacked programs (stripped by CPack) run and behave as the built ones.
loader=$root/usr/bin/loader
out=$("$loader" --version) || fail "loader --version: exit status $?"
[ "$out" = "loader $VERSION (commit $COMMIT)" ] || fail "loader --version printed '$out'"
sample=$SOURCE_DIR/tests/data/sample.hex
if [ ! -f "$sample" ]; then
  fail "tests/data/sample.hex is missing"
else
  out=$("$loader" info "$sample" 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "loader info sample.hex: exit status $status: $out"
  built=$("$BUILD_DIR/cli/loader" info "$sample" 2>&1)
  [ "$out" = "$built" ] || fail "packaged and built loader disagree on info: '$out' vs '$built'"
  json=$("$loader" --json info "$sample")
  for key in start length crc; do
    grep -Eq "\"$key\": ?[0-9]+" <<<"$json" || fail "loader --json info lacks \"$key\": '$json'"
  done
fi
"$root/usr/bin/board-sim" --help >/dev/null || fail "board-sim --help: exit status $?"

# Debian's own checks: no error (a missing copyright file or changelog, a
# broken control field, ...).
if command -v lintian >/dev/null; then
  lint=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep '^E:')
  [ -z "$lint" ] || fail "lintian reports errors: $lint"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package $(basename "$deb") checked"
