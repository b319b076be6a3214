#!/usr/bin/env bash
# Runs a Windows program under Wine with the suite's one prefix, kept warm.
# The prefix lives in the build tree (TRAVEK_WINEPREFIX, else ./wineprefix
# below the current build directory) and is made once, under a lock.
# TRAVEK_WINEDEBUG sets the debug channels of the program alone (a relay
# trace, say); the prefix's own start-up stays quiet.
set -u
: "${TRAVEK_WINEPREFIX:=${WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX=$TRAVEK_WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/.travek-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.travek-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.travek-ready"
  fi
  exec 9>&-
fi
# Started detached from our streams: a server that holds them open would
# keep a caller that reads to the end waiting forever.
wineserver -p </dev/null >/dev/null 2>&1
# The prefix's services start with the first program and inherit its streams;
# starting them here, detached, keeps them off the caller's pipes.
wine wineboot.exe </dev/null >/dev/null 2>&1
WINEDEBUG=${TRAVEK_WINEDEBUG:--all} exec wine "$@"
