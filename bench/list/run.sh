#!/usr/bin/env bash
# A library of 10,000 series (one chapter of one page each): the server's
# resident memory idle after the first scan, under wrk load on a page image,
# and a while after a list; GET /api/v1/mangas median latency; the bytes on
# the wire for that list and for the web reader's first load, with and
# without compression.
#   SETTLE   seconds waited after a list before the last memory reading (60)
#   IDLE     seconds waited after the first scan has finished before the idle reading (5)
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-$PWD/${BUILD:-build}/korvel}
SERIES=${SERIES:-10000}
REQUESTS=${REQUESTS:-21}
SETTLE=${SETTLE:-60}
IDLE=${IDLE:-5}
DURATION=${DURATION:-4s}
source bench/serve/korvel.sh

work=$(mktemp -d)
cleanup() { stop_korvel; rm -rf "$work"; }
trap cleanup EXIT
lib="$work/library"
mkdir -p "$lib"
vips black "$work/page.jpg" 40 60
# Hard links keep 10,000 page files cheap to make; one perl process instead
# of 20,000 forks.
perl -e 'my ($lib, $page, $n) = @ARGV;
  for my $i (1 .. $n) {
    my $s = sprintf("%s/Series %05d", $lib, $i);
    mkdir $s or die "$s: $!";
    mkdir "$s/Chapitre 1" or die "$s/Chapitre 1: $!";
    link($page, "$s/Chapitre 1/001.jpg") or die "link: $!";
  }' "$lib" "$work/page.jpg" "$SERIES"

t0=$(date +%s%3N)
start_korvel "$work/data" "$lib"
pair_korvel
wait_listed "$SERIES"
for _ in $(seq 1 600); do grep -q library_scan_completed "$KLOG" && break; sleep 0.5; done
echo "start-up and first scan of $SERIES series: $(($(date +%s%3N) - t0)) ms"
sleep "$IDLE"
idle=$(rss_mb "$KPID" VmRSS)
echo "server RSS idle, $SERIES series indexed: $idle MB (target <= 30)"

median_of() {
  for _ in $(seq 1 "$REQUESTS"); do
    curl -fs -H "Cookie: $KCOOKIE" "$@" -o /dev/null -w '%{time_total}\n' "$KBASE/api/v1/mangas"
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] * 1000}'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$KPID/stat"; }
c0=$(cpu_ticks)
median=$(median_of)
cpu=$(awk -v a="$c0" -v b="$(cpu_ticks)" -v t="$(getconf CLK_TCK)" -v n="$REQUESTS" 'BEGIN { printf "%.0f", (b - a) * 1000 / t / n }')
echo "GET /api/v1/mangas, $SERIES series: median $median ms over $REQUESTS requests, server CPU $cpu ms each (target <= 25)"
echo "GET /api/v1/mangas with Accept-Encoding: gzip: median $(median_of -H 'Accept-Encoding: gzip') ms"

# The same right after a change (a favourite set, then cleared), so that no
# answer kept from the last list can serve it: the cost of reading it anew.
first_id=$(kget /api/v1/mangas | json_field id)
cold_median_of() {
  local i verb
  for i in $(seq 1 "$REQUESTS"); do
    verb=POST; [ $((i % 2)) -eq 0 ] && verb=DELETE
    curl -fs -X "$verb" -H "Cookie: $KCOOKIE" -o /dev/null "$KBASE/api/v1/mangas/$first_id/favorite"
    curl -fs -H "Cookie: $KCOOKIE" "$@" -o /dev/null -w '%{time_total}\n' "$KBASE/api/v1/mangas"
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] * 1000}'
}
echo "GET /api/v1/mangas right after a change: median $(cold_median_of) ms plain," \
  "$(cold_median_of -H 'Accept-Encoding: gzip') ms with gzip"

# Bytes on the wire: the list, and the reader's first load (index.html and
# every script, style sheet and manifest it names), as sent.
wire() { curl -fs -H "Cookie: $KCOOKIE" "$@" -o /dev/null -w '%{size_download}'; }
plain=$(wire "$KBASE/api/v1/mangas")
gz=$(wire -H 'Accept-Encoding: gzip' "$KBASE/api/v1/mangas")
echo "list on the wire: $plain bytes plain, $gz bytes with gzip"
index=$(curl -fs "$KBASE/")
assets=$(echo "$index" | { grep -oE '(src|href)="/[^"]+\.(js|css|webmanifest)"' || true; } | sed -E 's/^(src|href)="//; s/"$//' | sort -u)
first_load() {
  local total=0 n
  for p in / $assets; do
    n=$(curl -fs "$@" "$KBASE$p" -o /dev/null -w '%{size_download}')
    total=$((total + n))
  done
  echo "$total"
}
echo "web reader first load ($(echo $assets | wc -w) assets and the page): $(first_load) bytes plain," \
  "$(first_load -H 'Accept-Encoding: gzip') with gzip, $(first_load -H 'Accept-Encoding: br, gzip') with br"

# Page images under wrk load, memory sampled meanwhile.
manga=$(kget /api/v1/mangas | json_field id)
chapter_id=$(kget "/api/v1/mangas/$manga" | grep -o '"chapters":\[{"id":[0-9]*' | grep -o '[0-9]*$')
url=$(kget "/api/v1/chapters/$chapter_id/pages" | json_field url)
wrk -t2 -c32 -d"$DURATION" -H "Cookie: $KCOOKIE" "$KBASE$url" >"$work/wrk.txt" &
wpid=$!
peak=0
while kill -0 "$wpid" 2>/dev/null; do
  peak=$(awk -v a="$peak" -v b="$(rss_mb "$KPID" VmRSS)" 'BEGIN { print (b > a ? b : a) }')
  sleep 0.1
done
wait "$wpid"
echo "server RSS under wrk load on a page image ($(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt") req/s): peak $peak MB (target <= 60)"

kget /api/v1/mangas >/dev/null
echo "server RSS right after a list: $(rss_mb "$KPID" VmRSS) MB"
sleep "$SETTLE"
echo "server RSS ${SETTLE} s after a list: $(rss_mb "$KPID" VmRSS) MB (target <= 35; peak of the run $(rss_mb "$KPID" VmHWM) MB)"
