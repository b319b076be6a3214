#!/usr/bin/env bash
# Packs four payloads under one kept spec: "first", "second" (the same with
# one file changed and one added), "wide" (a hundred folders of long names)
# and "large" (long enough to unpack that a run can be stopped in the middle).
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR MAKE_LARGE_PAYLOAD
set -euo pipefail
packer=$1 payloads=$2 output=$3 make_large=$4
spec='{TEMP}\travek_kept'
rm -rf "$output" "$payloads/second"
mkdir -p "$output"
cp -r "$payloads/first" "$payloads/second"
printf 'notes of the second build\n' > "$payloads/second/data/notes.txt"
printf 'only in the second build\n' > "$payloads/second/data/added.txt"
if [ ! -f "$payloads/large/data/group19/file01499.bin" ]; then
  python3 "$make_large" "$payloads/large" 1500
fi
cp "$payloads/first/main.dll" "$payloads/large/main.dll"
# A wide tree: more folders waiting to be listed, by their names' length, than
# the recording walk keeps without the heap.
rm -rf "$payloads/wide" && mkdir -p "$payloads/wide"
cp "$payloads/first/main.dll" "$payloads/wide/main.dll"
for n in $(seq -w 0 99); do
  folder="$payloads/wide/data/folder${n}_$(printf 'w%.0s' $(seq 200))"
  mkdir -p "$folder" && printf 'file %s\n' "$n" > "$folder/file.txt"
done
for name in first second wide; do
  "$packer" build "$payloads/$name" --main main.dll -o "$output/$name.exe" --target-dir "$spec" --quiet
done
"$packer" build "$payloads/large" --main main.dll -o "$output/large.exe" --target-dir "$spec" --level 1 --quiet
# A kept build whose second entry is named like the marker (the packer refuses
# to write one from a folder, so the attached data is written here).
python3 - "$payloads/first/main.dll" "$output/marker_entry.attached" <<'PY'
import struct, subprocess, sys
data = open(sys.argv[1], "rb").read()
def entry(name, body):
    return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(body)) + body
stream = entry("main.dll", data) + entry(".Travek-Identity", b"x" * 64) + b"\0\0"
frame = subprocess.run(["zstd", "-q", "-c"], input=stream, capture_output=True, check=True).stdout
open(sys.argv[2], "wb").write(b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
PY
"$packer" build --attached-data "$output/marker_entry.attached" -o "$output/marker_entry.exe" --target-dir "$spec" --quiet
# Versions 1, 2 and 3 of one product and one version of another, each kept
# beside the others in one parent folder; version 3 also built to keep the
# earlier versions. Each version's payload differs, so its digest does.
versions_spec='{TEMP}\travek_versions\{PRODUCT}-{VERSION}'
for version in 1 2 3; do
  rm -rf "$payloads/version$version" && cp -r "$payloads/first" "$payloads/version$version"
  printf 'version %s\n' "$version" > "$payloads/version$version/data/version.txt"
  "$packer" build "$payloads/version$version" --main main.dll -o "$output/version$version.exe" --name Pruned \
    --version "$version.0.0.0" --target-dir "$versions_spec" --quiet
done
"$packer" build "$payloads/version3" --main main.dll -o "$output/version3_keep.exe" --name Pruned \
  --version 3.0.0.0 --target-dir "$versions_spec" --keep-old-versions --quiet
"$packer" build "$payloads/first" --main main.dll -o "$output/other.exe" --name Other --version 1.0.0.0 \
  --target-dir "$versions_spec" --quiet
# Records taken while unpacking: 700 files in 137 folders (the main DLL at the
# top), and 7,000 small files in folders of 100.
python3 - "$payloads" <<'PY'
import os, sys
root = sys.argv[1]
def payload(name, folders, files):
    base = os.path.join(root, name)
    if os.path.exists(base + ".done"):
        return
    for n in range(files):
        folder = os.path.join(base, "data", "folder%03d" % (n % folders))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%05d.txt" % n), "w") as f:
            f.write("file %d\n" % n * (1 + n % 7))
    open(base + ".done", "w").close()
payload("spread", 136, 699)
payload("small", 70, 7000)
PY
for name in spread small; do
  cp "$payloads/first/main.dll" "$payloads/$name/main.dll"
  "$packer" build "$payloads/$name" --main main.dll -o "$output/$name.exe" --target-dir "$spec" --level 1 --quiet
done
