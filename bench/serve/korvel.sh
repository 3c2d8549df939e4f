# Helpers for the benchmarks that drive a real korvel server (sourced).
#   start_korvel <data dir> <library dir>   sets KPORT, KPID, KBASE; waits for /healthz
#   pair_korvel                             sets KCOOKIE (the session cookie header value)
#   wait_listed <count>                     waits until GET /api/v1/mangas lists count series
#   stop_korvel
# Requires BIN (the korvel binary). Uses curl, grep, sed only.

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

start_korvel() {
  KPORT=$(free_port)
  KBASE="http://127.0.0.1:$KPORT"
  KLOG="$1/korvel.log"
  mkdir -p "$1"
  env -u KORVEL_LIBRARY_DIR -u KORVEL_HOST KORVEL_DATA_DIR="$1" KORVEL_LIBRARY_DIR="$2" KORVEL_PORT="$KPORT" \
    KORVEL_SUWAYOMI_MANAGED=0 KORVEL_SUWAYOMI_URL="http://127.0.0.1:1" "$BIN" serve >"$KLOG" 2>&1 &
  KPID=$!
  for _ in $(seq 1 300); do
    if curl -fs -o /dev/null "$KBASE/healthz"; then return 0; fi
    kill -0 "$KPID" 2>/dev/null || { echo "korvel exited:"; tail -20 "$KLOG"; return 1; }
    sleep 0.1
  done
  echo "korvel did not become healthy"; return 1
}

stop_korvel() {
  if [ -n "${KPID:-}" ] && kill -0 "$KPID" 2>/dev/null; then
    kill -TERM "$KPID"
    for _ in $(seq 1 100); do kill -0 "$KPID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$KPID" 2>/dev/null || true
  fi
  KPID=
}

# First value of a JSON string or number field in a text (good enough for our own answers).
json_field() { { grep -o "\"$1\":\"\?[^\",}]*" || true; } | head -n1 | sed "s/^\"$1\":\"\?//"; }

# Only for a data directory without a paired device (the server hands out its
# local pairing token only then); a restarted server keeps KCOOKIE valid.
pair_korvel() {
  local token jar
  token=$(curl -fs "$KBASE/api/v1/auth/pairing-status" | json_field token)
  [ -n "$token" ] || { echo "no pairing token"; return 1; }
  jar=$(mktemp)
  curl -fs -c "$jar" -H 'Content-Type: application/json' \
    -d "{\"token\":\"$token\",\"device_name\":\"bench\"}" "$KBASE/api/v1/auth/pair" >/dev/null
  KCOOKIE=$(awk '$6 ~ /^kr_session/ {print $6"="$7}' "$jar")
  rm -f "$jar"
  [ -n "$KCOOKIE" ] || { echo "pairing gave no cookie"; return 1; }
}

kget() { curl -fs -H "Cookie: $KCOOKIE" "$KBASE$1"; }

wait_listed() {
  local n
  for _ in $(seq 1 1200); do
    n=$(kget /api/v1/mangas | { grep -o '"slug":' || true; } | wc -l)
    [ "$n" -ge "$1" ] && return 0
    sleep 0.25
  done
  echo "library scan did not list $1 series (got $n)"; return 1
}

# VmRSS / VmHWM of a pid, in MB.
rss_mb() { awk -v k="$2:" '$1==k {printf "%.1f", $2/1024}' "/proc/$1/status"; }
