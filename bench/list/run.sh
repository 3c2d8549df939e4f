#!/usr/bin/env bash
# GET /api/v1/mangas on a library of 10,000 series (one chapter of one page
# each): median latency over repeated requests, and the server's resident
# memory afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-$PWD/${BUILD:-build}/korvel}
SERIES=${SERIES:-10000}
REQUESTS=${REQUESTS:-21}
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
echo "start-up and first scan of $SERIES series: $(($(date +%s%3N) - t0)) ms"
echo "server RSS before the requests: $(rss_mb "$KPID" VmRSS) MB"

times=$(for _ in $(seq 1 "$REQUESTS"); do
  curl -fs -H "Cookie: $KCOOKIE" -o /dev/null -w '%{time_total}\n' "$KBASE/api/v1/mangas"
done | sort -n)
median=$(echo "$times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] * 1000}')
bytes=$(kget /api/v1/mangas | wc -c)
echo "GET /api/v1/mangas, $SERIES series ($bytes bytes): median $median ms over $REQUESTS requests"
echo "server RSS after: $(rss_mb "$KPID" VmRSS) MB (peak $(rss_mb "$KPID" VmHWM) MB)"
