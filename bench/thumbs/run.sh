#!/usr/bin/env bash
# Cold cover thumbnails: 50 covers of 1500 × 2200 (25 JPEG, 25 PNG) through
# GET /api/v1/covers/{id}, against vipsthumbnail making the same 600 × 900
# crops from the same files. Then two huge covers (a 20000 × 30000 PNG and a
# JPEG of about 50 MB) and the server's peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-$PWD/${BUILD:-build}/korvel}
source bench/serve/korvel.sh

work=$(mktemp -d)
cleanup() { stop_korvel; rm -rf "$work"; }
trap cleanup EXIT
lib="$work/library"
now_ms() { date +%s%3N; }

# A cover-like picture: smooth gradients with some grain.
vips xyz "$work/xy.v" 1500 2200
vips extract_band "$work/xy.v" "$work/x.v" 0
vips extract_band "$work/xy.v" "$work/y.v" 1
vips linear "$work/x.v" "$work/r.v" 0.15 20
vips linear "$work/y.v" "$work/g.v" 0.1 10
vips gaussnoise "$work/b.v" 1500 2200 --sigma 25 --mean 120
vips bandjoin "$work/r.v $work/g.v $work/b.v" "$work/rgb.v"
vips cast "$work/rgb.v" "$work/cover.v" uchar
vips jpegsave "$work/cover.v" "$work/cover.jpg" --Q 90
vips pngsave "$work/cover.v" "$work/cover.png"
vips jpegsave "$work/cover.v" "$work/page.jpg" --Q 50  # chapter page, never thumbnailed here

mkdir -p "$work/src"
for i in $(seq -w 1 50); do
  ext=jpg; [ $((10#$i % 2)) -eq 0 ] && ext=png
  mkdir -p "$lib/Series $i/Chapitre 1"
  cp "$work/cover.$ext" "$lib/Series $i/cover.$ext"
  cp "$work/cover.$ext" "$work/src/$i.$ext"
  ln "$work/page.jpg" "$lib/Series $i/Chapitre 1/001.jpg"
done

# Reference: vipsthumbnail, one process over the 50 files, 600 × 900 crop, Q 90.
mkdir -p "$work/ref"
t0=$(now_ms)
vipsthumbnail "$work"/src/* --size 600x900 --smartcrop centre -o "$work/ref/%s.jpg[Q=90]"
ref_ms=$(($(now_ms) - t0))
# And one process per file, as a thumbnailer shelling out would.
t0=$(now_ms)
for f in "$work"/src/*; do vipsthumbnail "$f" --size 600x900 --smartcrop centre -o "$work/ref/%s-1.jpg[Q=90]"; done
ref_each_ms=$(($(now_ms) - t0))

start_korvel "$work/data" "$lib"
pair_korvel
wait_listed 50
ids=$(kget /api/v1/mangas | grep -o '"id":[0-9]*' | sed 's/"id"://')
urls=()  # curl arguments: one "-o /dev/null <url>" per cover
for id in $ids; do urls+=(-o /dev/null "$KBASE/api/v1/covers/$id"); done
[ "${#urls[@]}" -eq 150 ] || { echo "expected 50 series, got $((${#urls[@]} / 3))"; exit 1; }

t0=$(now_ms)
codes=$(curl -s -H "Cookie: $KCOOKIE" -w '%{http_code} %{content_type}\n' "${urls[@]}")
cold_ms=$(($(now_ms) - t0))
ok=$(echo "$codes" | grep -c '^200 image/jpeg' || true)
[ "$ok" -eq 50 ] || { echo "covers not all served as JPEG thumbnails:"; echo "$codes" | sort | uniq -c; exit 1; }
made=$(ls "$work/data/thumbnails" | grep -c '\.jpg$')
t0=$(now_ms)
curl -s -H "Cookie: $KCOOKIE" "${urls[@]}"
warm_ms=$(($(now_ms) - t0))
rss_small=$(rss_mb "$KPID" VmHWM)
stop_korvel

echo "cold thumbnails via korvel:   ${cold_ms} ms for 50 ($made files written)"
echo "warm (cached) via korvel:     ${warm_ms} ms for 50"
echo "vipsthumbnail, one process:   ${ref_ms} ms for 50"
echo "vipsthumbnail, one per file:  ${ref_each_ms} ms for 50"
awk -v a="$cold_ms" -v b="$ref_ms" -v c="$ref_each_ms" 'BEGIN {
  printf "ratio korvel/vipsthumbnail (one process): %.2f\n", a / b
  printf "ratio korvel/vipsthumbnail (one per file): %.2f (target <= 0.5)\n", a / c }'
echo "server peak RSS after the 50 covers: ${rss_small} MB"

# Memory: huge covers must not take the process past a few hundred MB.
mkdir -p "$lib/Huge PNG/Chapitre 1" "$lib/Huge JPEG/Chapitre 1"
ln "$work/page.jpg" "$lib/Huge PNG/Chapitre 1/001.jpg"
ln "$work/page.jpg" "$lib/Huge JPEG/Chapitre 1/001.jpg"
vips black "$lib/Huge PNG/cover.png" 20000 30000 --bands 3
vips gaussnoise "$work/n.v" 7000 9000 --sigma 60 --mean 128
vips bandjoin "$work/n.v $work/n.v $work/n.v" "$work/n3.v"
vips cast "$work/n3.v" "$work/n3u.v" uchar
vips jpegsave "$work/n3u.v" "$lib/Huge JPEG/cover.jpg" --Q 95
rm -f "$work"/*.v
start_korvel "$work/data" "$lib"  # same data directory: the session still holds
wait_listed 52
for slug in huge-png huge-jpeg; do
  id=$(kget /api/v1/mangas | grep -o "\"id\":[0-9]*,\"slug\":\"$slug\"" | grep -o '[0-9]*' | head -n1)
  t0=$(now_ms)
  info=$(curl -s -H "Cookie: $KCOOKIE" -o /dev/null -w '%{http_code} %{content_type} %{size_download}' "$KBASE/api/v1/covers/$id")
  echo "$slug cover: $info in $(($(now_ms) - t0)) ms"
done
echo "huge JPEG source size: $(stat -c %s "$lib/Huge JPEG/cover.jpg") bytes"
echo "server peak RSS after the huge covers: $(rss_mb "$KPID" VmHWM) MB"
