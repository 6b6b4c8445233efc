#!/usr/bin/env bash
# Soak: 1024 keep-alive connections for SOAK_MINUTES (10) minutes, 1008 of them reading products
# and 16 running the forecourt write road (coupon of two fills, closing, card payment), against a
# throwaway cluster with the benchmark data. Passes when there were no errors, the server's
# resident memory stayed within 5 % of its figure after the first minute, and no database session
# was left in use afterwards.
#
#   tests/soak/mixed_load.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
minutes=${SOAK_MINUTES:-10}
seconds=$((minutes * 60))
log() { printf '%s\n' "$*" >&2; }

command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk </dev/null >/dev/null \
  || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk </dev/null >/dev/null; }
cmake -S "$root" -B "$build" -DNFCE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target dozadenfce road >/dev/null

work=$(mktemp -d /tmp/nfce-soak-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  "$root/scripts/pgcluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "starting PostgreSQL with the benchmark data"
pgport=$("$root/scripts/pgcluster.sh" start "$work/pg")
export PGHOST=127.0.0.1 PGPORT=$pgport PGUSER=postgres
psql -q -v ON_ERROR_STOP=1 -d postgres -c 'CREATE DATABASE "SOAK_ERP" TEMPLATE nfce_erp_tpl' \
  -c 'CREATE DATABASE "SOAK_FE" TEMPLATE nfce_fe_tpl' >/dev/null
psql -q -v ON_ERROR_STOP=1 -d SOAK_ERP -f "$root/bench/data_erp.sql" >/dev/null
psql -q -v ON_ERROR_STOP=1 -d SOAK_FE -f "$root/bench/data_fe.sql" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
NFCE_ERP_HOST=127.0.0.1 NFCE_ERP_DB=SOAK_ERP NFCE_FE_HOST=127.0.0.1 NFCE_FE_DB=SOAK_FE NFCE_PORT=$port \
NFCE_DB_PORT=$pgport NFCE_DB_USER=postgres NFCE_DB_PASSWORD= NFCE_API_USER=soak NFCE_API_PASSWORD=soak-pw \
NFCE_ACCESS_LOG=N NFCE_LOG_FILE="$work/server.log" "$build/dozadenfce" start </dev/null >"$work/console.txt" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
AUTH="Authorization: Basic $(printf 'soak:soak-pw' | base64)"

cat >"$work/reads.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
request = function() return wrk.format("GET", "/api/produto/" .. math.random(1, 10000)) end
response = function(status) if status ~= 200 then bad = bad + 1 end end
done = function(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  io.write(string.format("STATUSBAD %d\n", b))
end
LUA

log "soaking for $minutes minutes: 1008 reading connections, 16 writing"
wrk -t2 -c1008 -d"${seconds}s" --timeout 10s --latency -H "$AUTH" -s "$work/reads.lua" "http://127.0.0.1:$port/" \
  >"$work/wrk.txt" 2>&1 &
wrk_pid=$!
"$build/road" "$port" 16 "$seconds" 1 5000000 soak soak-pw >"$work/road.txt" 2>"$work/road.err" &
road_pid=$!
: >"$work/rss.txt"
for t in $(seq 10 10 "$seconds"); do
  sleep 10
  echo "$t $(awk '/VmRSS/ {print $2}' "/proc/$server/status")" >>"$work/rss.txt"
done
wait "$wrk_pid" "$road_pid" || true
sleep 2

reads=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
sockerr=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.txt"); sockerr=${sockerr:-0}
badreads=$(awk '/STATUSBAD/ {print $2}' "$work/wrk.txt")
read -r roadrate roads roaderr <"$work/road.txt"
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt"); p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
rss1=$(awk '$1 == 60 {print $2}' "$work/rss.txt")
rssmax=$(awk '$1 >= 60 && $2 > m {m = $2} END {print m}' "$work/rss.txt")
rsslast=$(tail -1 "$work/rss.txt" | awk '{print $2}')
growth=$(awk -v a="$rss1" -v b="$rssmax" 'BEGIN {printf "%.1f", (b - a) * 100 / a}')
inuse=$(curl -s "http://127.0.0.1:$port/metrics" | awk '/^nfce_db_sessions\{.*in_use/ {s += $2} END {print s + 0}')
sessions=$(psql -At -d postgres -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dozadenfce'")
sleep 12  # one reconciler period: what the last roads left is settled by then
unsettled=$(psql -At -d SOAK_FE -c "SELECT (SELECT count(*) FROM dozadenfce_movabastecidas) + (SELECT count(*) FROM dozadenfce_devolabastecidas)")
# The memory series is kept beside the build for a look at its trend (one line a 10 s: seconds, KiB).
cp "$work/rss.txt" "$build/soak-rss.txt"
permin=$(awk '$1 % 60 == 0 {printf "%s%d", (n++ ? " " : ""), $2 / 1024}' "$work/rss.txt")

cat <<REPORT
| Soak, $minutes min, 1024 connections | Figure |
|---|---|
| reads | $reads (p50 $p50, p99 $p99), $((sockerr + badreads)) errors |
| write roads | $roads ($roadrate/s), $roaderr errors |
| resident memory | $((rss1 / 1024)) MiB after 1 min, at most $((rssmax / 1024)) MiB later (+$growth %), $((rsslast / 1024)) MiB at the end |
| resident memory each minute (MiB) | $permin |
| database sessions afterwards | $inuse in use, $sessions open (idle in the pool) |
| fill moves unsettled afterwards | $unsettled |
REPORT

ok=1
[ $((sockerr + badreads + roaderr)) -eq 0 ] || { log "FAIL: errors"; ok=0; }
awk -v g="$growth" 'BEGIN {exit !(g <= 5)}' || { log "FAIL: memory grew by $growth %"; ok=0; }
[ "$inuse" -eq 0 ] || { log "FAIL: $inuse sessions still in use"; ok=0; }
[ "$unsettled" -eq 0 ] || { log "FAIL: $unsettled fill moves unsettled"; ok=0; }
kill -0 "$server" 2>/dev/null || { log "FAIL: the server is gone"; ok=0; }
[ "$ok" -eq 1 ] && log "soak passed" || exit 1
