#!/usr/bin/env bash
# A disk that fills while the parent unpacks: a 2 MiB tmpfs, reached through
# Wine's Z: drive, as the temporary folder of a launcher with a larger payload.
# The write failure is the one line on standard error, with the system's code
# for a full disk (112), exit code 2, and the partial target directory is
# removed, so that the disk is no longer full.
# Usage: full_disk.sh WINE_RUN LAUNCHER WORK_DIR
set -u
wine_run=$1 launcher=$2 work=$3
disk="$work/disk"
mkdir -p "$disk"
mountpoint -q "$disk" && umount "$disk"
if ! mount -t tmpfs -o size=2m tmpfs "$disk" 2>/dev/null; then
  echo "skipped: this user cannot mount a tmpfs"
  exit 0
fi
trap 'umount "$disk"' EXIT
windows() { printf 'Z:%s' "${1//\//\\}"; }
# Wine takes TMP from the Windows side, so a Windows shell sets it for the launcher.
"$wine_run" cmd /c "set TMP=$(windows "$disk")&& set TEMP=$(windows "$disk")&& $(windows "$launcher")" \
  >"$work/stdout" 2>"$work/stderr"
code=$?
status=0
fail() { echo "FAIL: $*"; status=1; }
[ "$code" -eq 2 ] || fail "exit code $code, not 2"
[ ! -s "$work/stdout" ] || fail "standard output: $(cat "$work/stdout")"
grep -q "^Error, couldn't unpack file to target path\. (\[Error 112\] .*)"$'\r'"\?$" "$work/stderr" ||
  fail "standard error: $(cat "$work/stderr")"
[ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "more than one line on standard error"
[ -z "$(ls -A "$disk")" ] || fail "left on the disk: $(ls -A "$disk")"
[ "$status" -eq 0 ] && echo "a full disk ends the unpacking with its line and exit code 2, and nothing stays"
exit $status
