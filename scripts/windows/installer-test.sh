#!/usr/bin/env bash
# Tests the Windows packages under Wine, in a fresh prefix of their own:
#   the installer: silent install (/S /ADDTOPATH) over a system PATH of 1,500
#   characters, longer than the installer's strings hold: the PATH is kept
#   whole with the folder added once; the installed loader.exe --version runs,
#   the Start-menu entry and the uninstall entry exist; silent uninstall
#   removes all of it and gives the PATH back to the character; a quoted
#   "/D=FOLDER" installs there, and a new command prompt then finds loader on
#   the PATH;
#   the zip: unpacked, its loader.exe --version runs and the notices are there.
# BUILD_DIR is the Windows build holding the packages (default build-windows).
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$(realpath "${BUILD_DIR:-build-windows}")
VERSION=$(sed -n 's/^project(loader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
SETUP="$BUILD_DIR/loader-$VERSION-setup.exe"
ZIP="$BUILD_DIR/loader-$VERSION-windows-x64.zip"
export WINEPREFIX="$BUILD_DIR/wineprefix-installer" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WORK=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WORK"' EXIT
passed=0
failed=0
check() {
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok    $1"; else failed=$((failed + 1)); echo "FAIL  $1${3:+: $3}"; fi
}
[ -f "$SETUP" ] && [ -f "$ZIP" ] || { echo "installer-test: build the packages first (--package)" >&2; exit 1; }

rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver -w
DIR="$WINEPREFIX/drive_c/Program Files/loader"
LINK="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Bootloader Application.lnk"
ENV_KEY='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\loader'
path_value() { wine reg query "$ENV_KEY" /v Path 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_EXPAND_SZ *//p; s/.*REG_SZ *//p'; }
# 1,500 characters: the system's own entries first, so that cmd still runs.
SHORT_PATH=$(path_value)
LONG_PATH=$SHORT_PATH
n=1
while [ ${#LONG_PATH} -lt 1500 ]; do LONG_PATH="$LONG_PATH;C:\\Tools\\Vendor $n\\bin"; n=$((n + 1)); done
LONG_PATH=${LONG_PATH:0:1500}
wine reg add "$ENV_KEY" /v Path /t REG_EXPAND_SZ /d "$LONG_PATH" /f >/dev/null 2>&1
wineserver -w
PATH_BEFORE=$(path_value)
[ "$PATH_BEFORE" = "$LONG_PATH" ]
check "the prefix's system PATH is 1,500 characters long" $? "${#PATH_BEFORE} characters"

wine "$SETUP" /S /ADDTOPATH >/dev/null 2>&1
status=$?
wineserver -w
check "silent install exits 0" "$status" "status $status"
missing=""
for f in loader.exe loader-gui.exe board-sim.exe uninstall.exe LICENSE.txt THIRD-PARTY-NOTICES.txt README.txt; do
  [ -f "$DIR/$f" ] || missing="$missing $f"
done
[ -z "$missing" ]
check "the programs, the licences and the uninstaller are installed" $? "missing:$missing"
out=$(wine "C:\\Program Files\\loader\\loader.exe" --version 2>/dev/null | tr -d '\r')
[[ "$out" == "loader $VERSION (commit "* ]]
check "the installed loader.exe --version runs" $? "'$out'"
after=$(path_value)
[ "$after" = "$PATH_BEFORE;C:\\Program Files\\loader" ]
check "/ADDTOPATH keeps the whole PATH and adds the folder once at its end" $? \
  "${#PATH_BEFORE} characters before, ${#after} after, ending '${after: -60}'"
[ -f "$LINK" ]
check "the Start-menu entry for the dialog exists" $?
wine reg query "$UNINSTALL_KEY" /v UninstallString >/dev/null 2>&1
check "the uninstall entry is registered" $?

# The uninstaller copies itself away and runs from there: wait for it.
wine "C:\\Program Files\\loader\\uninstall.exe" /S >/dev/null 2>&1
wineserver -w
[ ! -e "$DIR" ]
check "silent uninstall removes the folder" $? "left: $(ls "$DIR" 2>/dev/null | tr '\n' ' ')"
[ "$(path_value)" = "$PATH_BEFORE" ] && [ ! -f "$LINK" ] && ! wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1
check "silent uninstall restores the PATH and removes the Start-menu and uninstall entries" $? \
  "PATH before ${#PATH_BEFORE} characters, after $(path_value | wc -c): '$(path_value | tail -c 80)'"

# "/D=..." in quotes, as a script that quotes every argument writes it, over
# the prefix's own short PATH: Wine hands programs only the first 1,011
# characters of a longer one, so the command prompt's check needs this one.
wine reg add "$ENV_KEY" /v Path /t REG_EXPAND_SZ /d "$SHORT_PATH" /f >/dev/null 2>&1
wineserver -w
wine "$SETUP" /S /ADDTOPATH '/D=C:\Other Place\loader' >/dev/null 2>&1
wineserver -w
OTHER="$WINEPREFIX/drive_c/Other Place/loader"
[ -f "$OTHER/loader.exe" ] && [ ! -e "$DIR" ]
check "a quoted \"/D=C:\\Other Place\\loader\" installs there" $? "$(ls "$WINEPREFIX/drive_c" | tr '\n' ' ')"
out=$(wine cmd /c "loader --version" 2>/dev/null | tr -d '\r')
[ "$(path_value)" = "$SHORT_PATH;C:\\Other Place\\loader" ] && [[ "$out" == "loader $VERSION"* ]]
check "/ADDTOPATH: a new command prompt finds loader on the PATH" $? "'$out', PATH '$(path_value)'"
wine "C:\\Other Place\\loader\\uninstall.exe" /S >/dev/null 2>&1
wineserver -w
[ "$(path_value)" = "$SHORT_PATH" ] && [ ! -e "$OTHER" ]
check "its uninstall removes it and its PATH entry" $? "PATH '$(path_value)'"

unzip -q "$ZIP" -d "$WORK/zip"
out=$(wine "$WORK/zip/loader-$VERSION/loader.exe" --version 2>/dev/null | tr -d '\r')
[[ "$out" == "loader $VERSION (commit "* ]] && grep -q "wxWindows Library Licence" "$WORK/zip/loader-$VERSION/THIRD-PARTY-NOTICES.txt" &&
  grep -q "MIT License" "$WORK/zip/loader-$VERSION/LICENSE.txt"
check "the portable zip's loader.exe runs and the zip has LICENSE and the notices" $? "'$out'"

echo "windows installer: $passed passed, $failed failed"
[ "$failed" = 0 ]
