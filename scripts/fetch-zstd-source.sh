#!/usr/bin/env bash
# Fetches Debian's own libzstd source package into DEST through a private apt
# configuration (its own sources list, lists and cache), so the machine's apt
# setup stays as it is; apt checks the signed Release file and the hashes.
# Usage: fetch-zstd-source.sh DEST   -> DEST/source holds the unpacked tree
set -euo pipefail
dest=$(realpath -m "$1")
if [ -f "$dest/source/lib/zstd.h" ]; then exit 0; fi
apt_root="$dest/apt"
rm -rf "$apt_root" "$dest/source" "$dest/download"
mkdir -p "$apt_root/etc/sources.list.d" "$apt_root/etc/preferences.d" "$apt_root/lists/partial" \
         "$apt_root/cache/archives/partial" "$dest/download"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat > "$apt_root/etc/sources.list" <<SOURCES
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
SOURCES
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_root/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_root/etc/sources.list.d"
  -o "Dir::Etc::PreferencesParts=$apt_root/etc/preferences.d"
  -o "Dir::State::Lists=$apt_root/lists"
  -o "Dir::Cache=$apt_root/cache"
  -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1"
)
apt-get -qq "${apt_opts[@]}" update
( cd "$dest/download" && apt-get -qq "${apt_opts[@]}" source --download-only libzstd >/dev/null )
dsc=$(ls "$dest/download"/libzstd_*.dsc | head -n 1)
dpkg-source --no-check -x "$dsc" "$dest/source" >/dev/null
test -f "$dest/source/lib/zstd.h"
