#!/usr/bin/env bash
# Packs the demo application with the installed toolkit and runs the launcher
# under Wine, in a scratch working directory, checking its output and exit code.
#   toolchain_free: the packer runs with a PATH that holds no compiler,
#                   assembler, resource compiler or linker at all
#   signed:         the launcher signed with a throwaway key verifies, a changed
#                   byte of its attached data breaks the signature, and the
#                   signed launcher runs
#   console:        a --console launcher started from cmd /c
#   windows_packer: travek-pack.exe, run under Wine, makes the same bytes as the
#                   Linux packer from the demo and from a folder of non-ASCII
#                   names and a 1023-unit name, and its launchers run; its
#                   folder scan follows links, leaves out what --exclude names,
#                   empty folders and its own output, and refuses link loops
#                   and links out of the folder; its extract gives the folder back
# Usage: image_tests.sh GROUP HOST_BUILD DEMO_APP WORK
set -uo pipefail
group=$1 host_build=$2 demo_app=$3 work=$4
root=$(cd "$(dirname "$0")/../../.." && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/prefix" "$work/no-tools" "$work/run"
cmake --install "$host_build" --prefix "$work/prefix" >/dev/null || { echo "cmake --install failed"; exit 1; }
packer=$work/prefix/bin/travek-pack

# Packs the demo with nothing on PATH: no tool of any toolchain can be found.
pack_demo() {  # OUTPUT [OPTIONS...]
  local tool output=$1
  shift
  for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres x86_64-w64-mingw32-ld \
      windres gcc g++ ld.lld lld ld as; do
    [ -z "$(PATH=$work/no-tools type -P "$tool")" ] || fail "$tool is on the packer's PATH"
  done
  env -i PATH="$work/no-tools" "$packer" build "$demo_app" --main demo.dll -o "$output" --quiet "$@" ||
    { fail "the installed packer cannot pack the demo without a toolchain"; return 1; }
}

win() { printf 'Z:%s' "${1//\//\\}"; }

# Runs a launcher of the demo under Wine (COMMAND: the launcher, or cmd /c and
# the launcher); checks the lines a user sees and the exit code.
check_demo_run() {  # WHAT FILES COMMAND...
  local output status expected what=$1 files=$2
  shift 2
  output=$(cd "$work/run" && bash "$root/scripts/wine-run.sh" "$@" hello --exit 5 2>&1 | tr -d '\r')
  status=$?
  [ "$status" -eq 5 ] || fail "$what: exit code $status, not 5"
  for expected in "Travek demo: this application was unpacked from one executable." \
      "  Hello from greeting.dll" "    [1] hello" \
      "  Message file says:    This text was packed into the executable and unpacked next to the DLL." \
      "  $files files. When this returns, the launcher removes the folder and ends with exit code 5."; do
    grep -qxF -- "$expected" <<<"$output" || fail "$what: no line \"$expected\" in: $output"
  done
  [ -z "$(ls -A "$work/run")" ] || fail "$what: left $(ls -A "$work/run") in its working directory"
}

# Packs a folder with both packers and the same options; the launchers are
# the same bytes, and the one made on Windows runs (FILES "-": is not run).
compare_packers() {  # ROW FOLDER FILES OPTIONS...
  local row=$1 folder=$2 files=$3
  shift 3
  # The same file name in two folders: the version block names it.
  mkdir -p "$work/linux" "$work/windows"
  "$packer" build "$folder" --main demo.dll -o "$work/linux/row$row.exe" --quiet "$@" ||
    fail "row $row: the Linux packer failed"
  (cd "$work/run" && bash "$root/scripts/wine-run.sh" "$(win "$packer.exe")" build "$(win "$folder")" \
    --main demo.dll -o "$(win "$work/windows/row$row.exe")" --quiet "$@") || fail "row $row: travek-pack.exe failed"
  cmp -s "$work/linux/row$row.exe" "$work/windows/row$row.exe" || fail "row $row: the two packers' launchers differ"
  [ ! -f "$work/windows/row$row.exe" ] || [ "$files" = - ] ||
    check_demo_run "row $row, packed on Windows" "$files" "$work/windows/row$row.exe"
}

# travek-pack.exe refuses a folder with one line that holds the fragment.
refuse_row() {  # FOLDER FRAGMENT
  local message status
  message=$(cd "$work/run" && bash "$root/scripts/wine-run.sh" "$(win "$packer.exe")" build "$(win "$1")" \
    --main demo.dll -o "$(win "$work/out/x.exe")" 2>&1 >/dev/null | tr -d '\r')
  status=$?
  [ "$status" -eq 1 ] && [ "$(wc -l <<<"$message")" -eq 1 ] && grep -qF -- "$2" <<<"$message" ||
    fail "$1: exit code $status, \"$message\""
  [ -z "$(ls -A "$work/out")" ] || fail "$1: left $(ls -A "$work/out")"
}

case $group in
  toolchain_free)
    pack_demo "$work/demo.exe" && check_demo_run "toolchain-free launcher" 5 "$work/demo.exe"
    ;;
  signed)
    pack_demo "$work/demo.exe" || exit 1
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
      -subj "/CN=Travek test signer" >/dev/null 2>&1 || fail "openssl cannot make a key"
    osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Travek demo" \
      -in "$work/demo.exe" -out "$work/signed.exe" >/dev/null || fail "osslsigncode sign"
    verified=$(osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" 2>&1)
    grep -q "Signature verification: ok" <<<"$verified" || fail "osslsigncode verify: $verified"
    # The signature covers the attached data: one changed byte inside its frame breaks it.
    header_at=$(LC_ALL=C grep -obUaP 'KAY\x28\xB5\x2F\xFD' "$work/signed.exe" | head -1 | cut -d: -f1)
    [ -n "$header_at" ] || fail "no attached data header in the signed launcher"
    cp "$work/signed.exe" "$work/changed.exe"
    at=$((${header_at:-0} + 1000))
    byte=$(od -An -tu1 -j "$at" -N1 "$work/changed.exe" | tr -d ' ')
    printf "\\$(printf %o $(((byte + 1) % 256)))" | dd of="$work/changed.exe" bs=1 seek="$at" conv=notrunc status=none
    cmp -s "$work/signed.exe" "$work/changed.exe" && fail "the byte did not change"
    if osslsigncode verify -CAfile "$work/cert.pem" -in "$work/changed.exe" >/dev/null 2>&1; then
      fail "a changed byte of the attached data still verifies"
    fi
    check_demo_run "signed launcher" 5 "$work/signed.exe"
    ;;
  console)
    # Started from cmd /c, a console launcher's output and exit code reach cmd.
    pack_demo "$work/demo.exe" --console && check_demo_run "console launcher from cmd" 5 cmd /c "$(win "$work/demo.exe")"
    ;;
  windows_packer)
    # Both packers, the same folder and options: the same bytes.
    odd=$work/odd
    cp -r "$demo_app" "$odd"
    mkdir -p "$odd/Zoë/文字" && printf 'payload beyond ASCII' > "$odd/Zoë/文字/😀.dat"
    long=$(printf 'd%.0s' {1..200}) && long="$long/$long/$long/$long/$long"  # 1005 units
    mkdir -p "$odd/$long" && printf 'at the limit' > "$odd/$long/$(printf 'n%.0s' {1..17})"
    compare_packers 0 "$demo_app" 5
    compare_packers 1 "$odd" 7 --name "Zoë 😀" --version 1.010.0.0
    # The folder scan of both packers: links followed to what they name (out
    # of the folder with --follow-outside), what --exclude names and empty
    # folders left out.
    linked=$work/linked
    cp -r "$demo_app" "$linked" && mkdir -p "$linked/real/inner" "$linked/empty" "$work/outside"
    printf 'reached through a link' > "$linked/real/inner/r.txt" && printf 'outside' > "$work/outside/o.txt"
    printf 'left out' > "$linked/skip.pdb"
    ln -s real "$linked/alias" && ln -s real/inner/r.txt "$linked/r-link.txt" && ln -s ../outside "$linked/ext"
    compare_packers 2 "$linked" 9 --exclude '*.pdb' --follow-outside
    # A kept target directory: the spec and the attached data's digest are the same bytes too.
    compare_packers 3 "$odd" - --name "Zoë 😀" --company "Acme Ltd" --target-dir '{CACHE_DIR}\{COMPANY}\Zoë {PRODUCT}'
    # The output inside the folder is left out, also when an earlier one lies there.
    inside=$work/inside
    cp -r "$demo_app" "$inside"
    for run in 1 2; do
      (cd "$work/run" && bash "$root/scripts/wine-run.sh" "$(win "$packer.exe")" build "$(win "$inside")" \
        --main demo.dll -o "$(win "$inside/out.exe")" --quiet 2>/dev/null) ||
        fail "output inside APPDIR, run $run: travek-pack.exe failed"
    done
    listed=$("$packer" list "$inside/out.exe")
    ! grep -q 'out\.exe' <<<"$listed" || fail "output inside APPDIR: packed into itself: $listed"
    # Folders that cannot be packed: one line naming the file, exit code 1, nothing written.
    mkdir -p "$work/out" "$work/loop/sub" "$work/leaves"
    cp "$demo_app/demo.dll" "$work/loop/" && ln -s .. "$work/loop/sub/up"
    cp "$demo_app/demo.dll" "$work/leaves/" && ln -s ../outside "$work/leaves/ext"
    refuse_row "$work/missing" 'missing: the application folder does not exist'
    refuse_row "$work/loop" 'up: a symbolic link loop: it leads back to a folder that holds it'
    refuse_row "$work/leaves" 'ext: a symbolic link that leads outside the application folder'
    # extract with the Windows packer gives back the folder of non-ASCII and 1023-unit names, byte for byte.
    (cd "$work/run" && bash "$root/scripts/wine-run.sh" "$(win "$packer.exe")" extract \
      "$(win "$work/linux/row1.exe")" "$(win "$work/extracted")" --quiet) || fail "travek-pack.exe extract failed"
    diff -r "$odd" "$work/extracted" >/dev/null || fail "travek-pack.exe extract: the files differ from the folder"
    ;;
  *)
    echo "unknown group $group"
    exit 2
    ;;
esac
if ((failures)); then
  echo "$failures checks failed in $group"
  exit 1
fi
echo "$group: all checks passed"
