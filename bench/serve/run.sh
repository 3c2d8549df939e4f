#!/usr/bin/env bash
# Page image serving: wrk (32 connections, loopback) against
# GET /api/v1/pages/{id}/image with a paired session, then against nginx
# serving the same 500 KB JPEG, in alternating rounds. Prints each side's best
# request rate and their ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-$PWD/${BUILD:-build}/korvel}
DURATION=${DURATION:-4s}
ROUNDS=${ROUNDS:-3}
source bench/serve/korvel.sh

work=$(mktemp -d)
NGINX_PID=
cleanup() {
  stop_korvel
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One series, one chapter, one page of about 500 KB.
chapter="$work/library/Bench Series/Chapitre 1"
mkdir -p "$chapter" "$work/www"
chmod 755 "$work" "$work/www"
vips gaussnoise "$work/n.v" 800 1200 --sigma 40 --mean 128
vips jpegsave "$work/n.v" "$chapter/001.jpg" --Q 84 --strip
cp "$chapter/001.jpg" "$work/www/page.jpg"
size=$(stat -c %s "$chapter/001.jpg")

start_korvel "$work/data" "$work/library"
pair_korvel
wait_listed 1
manga=$(kget /api/v1/mangas | json_field id)
chapter_id=$(kget "/api/v1/mangas/$manga" | grep -o '"chapters":\[{"id":[0-9]*' | grep -o '[0-9]*$')
url=$(kget "/api/v1/chapters/$chapter_id/pages" | json_field url)
kget "$url" | cmp -s - "$chapter/001.jpg" || { echo "page image differs from the file"; exit 1; }

nport=$(free_port)
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
NGINX
mkdir -p "$work/nginx-tmp"
nginx -c "$work/nginx.conf" -p "$work" &
NGINX_PID=$!
for _ in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$nport/page.jpg" && break; sleep 0.1; done
# Run as root, nginx's workers drop to an unprivileged user: they must be able
# to read the file, or the run would time error pages.
curl -fs "http://127.0.0.1:$nport/page.jpg" | cmp -s - "$work/www/page.jpg" || { echo "nginx does not serve the page"; exit 1; }

rate() { wrk -t2 -c32 -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
# Alternate rounds and keep each side's best, so a burst of other work on the
# machine during one run does not decide the ratio.
korvel_rps=0
nginx_rps=0
for round in $(seq 1 "$ROUNDS"); do
  k=$(rate -H "Cookie: $KCOOKIE" "$KBASE$url")
  n=$(rate "http://127.0.0.1:$nport/page.jpg")
  echo "round $round: korvel $k req/s, nginx $n req/s"
  korvel_rps=$(best "$korvel_rps" "$k")
  nginx_rps=$(best "$nginx_rps" "$n")
done

echo "page size: $size bytes"
echo "korvel page image: $korvel_rps req/s (best of $ROUNDS)"
echo "nginx same file:   $nginx_rps req/s (best of $ROUNDS)"
awk -v a="$korvel_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio korvel/nginx: %.2f (target >= 1.0)\n", a / b }'
