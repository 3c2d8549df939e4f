#!/usr/bin/env bash
# Cold cover thumbnails: 50 covers of 1500 × 2200 (25 JPEG, 25 PNG) through
# GET /api/v1/covers/{id}, against vipsthumbnail making the same 600 × 900
# crops from the same files. Then huge covers (a 60 MB PNG, a 12,000 × 12,000
# JPEG, and a PNG past the decoded-size cap) and the server's peak resident
# memory for each; the fixtures are made here, never stored.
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

# Memory: huge covers. A 60 MB PNG (noise does not compress) and a 12,000 ×
# 12,000 JPEG must thumbnail with the server's resident memory never above
# 64 MB; a 20,000 × 30,000 PNG is past the decoded-size cap and its original
# is served. The peak is reset before each cover, so each line is its own.
mkdir -p "$lib/Huge PNG/Chapitre 1" "$lib/Huge JPEG/Chapitre 1" "$lib/Capped PNG/Chapitre 1"
for s in "Huge PNG" "Huge JPEG" "Capped PNG"; do ln "$work/page.jpg" "$lib/$s/Chapitre 1/001.jpg"; done
for band in 1 2 3; do vips gaussnoise "$work/n$band.v" 5000 5000 --sigma 60 --mean 128 --seed "$band"; done
vips bandjoin "$work/n1.v $work/n2.v $work/n3.v" "$work/noise.v"
vips cast "$work/noise.v" "$work/n3u.v" uchar
vips pngsave "$work/n3u.v" "$lib/Huge PNG/cover.png" --compression 1
vips crop "$work/cover.v" "$work/square.v" 0 0 1500 1500
vips resize "$work/square.v" "$lib/Huge JPEG/cover.jpg[Q=90]" 8
vips black "$lib/Capped PNG/cover.png" 20000 30000 --bands 3
rm -f "$work"/*.v
mkdir -p "$work/huge"
for f in "$lib/Huge PNG/cover.png" "$lib/Huge JPEG/cover.jpg"; do
  echo "huge source $(basename "$(dirname "$f")"): $(vipsheader "$f" | sed 's/^[^:]*: //'), $(stat -c %s "$f") bytes"
done
# Reference: vipsthumbnail on the two files, one process, with its own peak.
t0=$(now_ms)
/usr/bin/time -f '%M' -o "$work/ref-rss" vipsthumbnail "$lib/Huge PNG/cover.png" "$lib/Huge JPEG/cover.jpg" \
  --size 600x900 --smartcrop centre -o "$work/huge/%s.jpg[Q=90]"
ref_huge_ms=$(($(now_ms) - t0))
echo "vipsthumbnail, the two huge covers: ${ref_huge_ms} ms, peak RSS $(($(cat "$work/ref-rss") / 1024)) MB"
start_korvel "$work/data" "$lib"  # same data directory: the session still holds
wait_listed 53
echo "server RSS before the huge covers: $(rss_mb "$KPID" VmRSS) MB"
huge_ms=0
for slug in huge-png huge-jpeg capped-png; do
  id=$(kget /api/v1/mangas | grep -o "\"id\":[0-9]*,\"slug\":\"$slug\"" | grep -o '[0-9]*' | head -n1)
  echo 5 >"/proc/$KPID/clear_refs"  # resets VmHWM
  t0=$(now_ms)
  info=$(curl -s -H "Cookie: $KCOOKIE" -o /dev/null -w '%{http_code} %{content_type} %{size_download}' "$KBASE/api/v1/covers/$id")
  ms=$(($(now_ms) - t0))
  [ "$slug" = capped-png ] || huge_ms=$((huge_ms + ms))
  echo "$slug cover: $info in $ms ms, server peak RSS $(rss_mb "$KPID" VmHWM) MB (target <= 64)"
done
awk -v a="$huge_ms" -v b="$ref_huge_ms" 'BEGIN { printf "ratio korvel/vipsthumbnail (the two huge covers): %.2f\n", a / b }'
