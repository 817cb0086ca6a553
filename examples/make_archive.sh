#!/usr/bin/env bash
# Builds the sample configuration archive from the sources beside this script:
#   make_archive.sh OUTPUT.zip [IMAGE_BYTES [LAYOUT]]
# LAYOUT one-line (the default) has every unit on CAN line 0; two-lines has unit B on line 1 (its
# script connects to the network "250_1"), so that a run programs unit A and unit B at once.
# The flash images are generated binaries (IMAGE_BYTES for unit A's, half as much for each CPU of
# unit B) turned into S19 files by srec_cat, an S-record tool independent of the station; the
# display dictionary is signed here; the display update image is zipped from display_image/.
# Members are added in a fixed order with fixed times, so the same sources give the same archive.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
out=$1
image_bytes=${2:-4096}
layout=${3:-one-line}
case "$image_bytes" in ''|*[!0-9]*) echo "make_archive.sh: IMAGE_BYTES must be a number" >&2; exit 2 ;; esac
case "$layout" in one-line|two-lines) ;; *) echo "make_archive.sh: LAYOUT must be one-line or two-lines" >&2; exit 2 ;; esac

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -R "$src/archive/." "$stage/"

# Deterministic bytes that are never 0xFF, so every byte of an image lands in flash.
pattern() { python3 -c 'import sys; n, seed = int(sys.argv[1]), int(sys.argv[2]); sys.stdout.buffer.write(bytes((i * 7 + seed) % 251 for i in range(n)))' "$1" "$2"; }

s19() {  # binary, S19 file, load address
  srec_cat "$1" -binary -offset "$3" -o "$2" -motorola -address-length=3 -execution-start-address="$3"
  rm -f "$1"
}
a=$stage/devices/unit_a
b=$stage/devices/unit_b
v=$stage/devices/vela
if [ "$layout" = two-lines ]; then
  sed -i 's/^NetName=250\r\{0,1\}$/NetName=250_1/' "$b/unit_b.3lf"
  grep -q '^NetName=250_1$' "$b/unit_b.3lf" || { echo "make_archive.sh: unit B's script names no network 250" >&2; exit 1; }
fi
pattern "$image_bytes" 1 > "$a/unit_a.bin"
s19 "$a/unit_a.bin" "$a/unit_a.s19" 0xE08000
pattern $((image_bytes / 2)) 2 > "$b/unit_b_cpu0.bin"
s19 "$b/unit_b_cpu0.bin" "$b/unit_b_cpu0.s19" 0xE08000
pattern $((image_bytes / 2)) 3 > "$b/unit_b_cpu1.bin"
s19 "$b/unit_b_cpu1.bin" "$b/unit_b_cpu1.s19" 0xE10000

# Calibration records as the scripts upload them: unit A records 1..16 of 8 words (the file
# holds record 0 too), unit B records 0..3 of 4 words.
pattern 272 7 > "$a/unit_a.cal"
pattern 32 9 > "$b/unit_b.cal"

# The signature is the MD5 digest of the hashed lines (without line ends) and the fixed key.
signature=$( (grep -v '^$' "$v/vela.vars" | tr -d '\n'; printf 'Torvil Askan') | md5sum | cut -c1-32 | tr a-f A-F)
{ cat "$v/vela.vars"; printf 'Signature = %s\n' "$signature"; } > "$v/vela.dict"
rm "$v/vela.vars"

(cd "$src/display_image" && find . -type f | LC_ALL=C sort | sed 's|^\./||' > "$stage/image.list")
cp -R "$src/display_image" "$stage/image"
find "$stage/image" -exec touch -d '2026-01-01 00:00:00' {} +
(cd "$stage/image" && zip -q -X "$v/vela_image.zip" -@ < "$stage/image.list")
rm -rf "$stage/image" "$stage/image.list"

find "$stage" -exec touch -d '2026-01-01 00:00:00' {} +
rm -f "$out"
(cd "$stage" && find autorun.txt memory.ini CPU.dat devices | LC_ALL=C sort | zip -q -X "$out.tmp" -@)
mv "$out.tmp" "$out"
