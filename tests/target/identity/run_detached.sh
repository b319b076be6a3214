#!/usr/bin/env bash
# Usage: run_detached.sh LAUNCHERS_DIR COMMAND...
# Runs the identity tests with their streams in a file, then ends whatever
# their kills left half-started. Under Wine, a parent killed while it creates
# its child can leave the child's loader waiting for a start that never
# comes: it is no Windows process yet (no job holds it, no snapshot shows it),
# but it holds every descriptor it was forked with, the caller's streams
# among them, and a caller reading those to their end would wait for ever.
# Windows creates a process whole or not at all.
set -u
launchers=$1
shift
log=$(mktemp)
"$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
# The launchers' Windows path, as a Wine process's command line shows it.
windows="Z:${launchers//\//\\}\\"
for cmdline in /proc/[0-9]*/cmdline; do
  pid=${cmdline#/proc/}
  pid=${pid%/cmdline}
  if tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -qF "$windows"; then
    echo "run_detached.sh: ended $pid, left half-started: $(tr '\0' ' ' <"$cmdline")"
    kill -9 "$pid" 2>/dev/null
  fi
done
exit $status
