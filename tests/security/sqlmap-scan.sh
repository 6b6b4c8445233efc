#!/usr/bin/env bash
# SQL injection scan: sqlmap against every route of the route table that takes a text path
# segment (device filters included), on a throwaway PostgreSQL cluster with the demo data and the
# server started here. Each text segment of a route is an injection point ("*" in the URL); the
# other segments get realistic values. Writes a summary (date, routes, requests, answers, outcome)
# and exits non-zero when sqlmap reports an injection or the server stops answering.
#
#   tests/security/sqlmap-scan.sh BUILD [SUMMARY]   (SUMMARY: tests/security/sqlmap-summary.txt)
#
# Environment: LEVEL (5), RISK (3), ROUTES (an extended regular expression: only the patterns it
# matches), DBMS (PostgreSQL, the back end's payloads; empty: those of every database sqlmap
# knows, about six times the requests), TIME_SEC (the delay of time-based tests, 2). The full
# scan runs in make soak; make test runs a smoke scan of a few routes at a low level.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: sqlmap-scan.sh BUILD [SUMMARY]}" && pwd)
summary=${2:-$here/sqlmap-summary.txt}
LEVEL=${LEVEL:-5}
RISK=${RISK:-3}
ROUTES=${ROUTES:-.}
TIME_SEC=${TIME_SEC:-2}
DBMS=${DBMS-PostgreSQL}
DBMS_OPT=${DBMS:+--dbms=$DBMS}
API_USER=scan
API_PASSWORD=scan-pw-7431

log() { printf '%s\n' "$*" >&2; }

bash "$root/scripts/install-deps.sh"
command -v sqlmap >/dev/null || { log "sqlmap is missing (scripts/install-deps.sh installs it)"; exit 1; }
[ -x "$build/dozadenfce" ] && [ -x "$build/nfce-routes" ] || { log "build $build first (make build)"; exit 1; }

work=$(mktemp -d /tmp/nfce-sqlmap-XXXXXX)
chmod 755 "$work"  # the database server (user postgres) keeps its files below it
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  "$root/scripts/pgcluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the databases and the server ----------------------------------------------------------------
pgport=$("$root/scripts/pgcluster.sh" start "$work/pg")
export PGHOST=127.0.0.1 PGPORT=$pgport PGUSER=postgres
psql -q -v ON_ERROR_STOP=1 -d postgres \
  -c 'CREATE DATABASE "SCAN_ERP" TEMPLATE nfce_erp_tpl' -c 'CREATE DATABASE "SCAN_FE" TEMPLATE nfce_fe_tpl' >/dev/null
psql -q -v ON_ERROR_STOP=1 -d SCAN_ERP -f "$root/db/demo_erp.sql" >/dev/null
psql -q -v ON_ERROR_STOP=1 -d SCAN_FE -f "$root/db/demo_fe.sql" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
server_log="$work/server.log"
NFCE_ERP_HOST=127.0.0.1 NFCE_ERP_DB=SCAN_ERP NFCE_FE_HOST=127.0.0.1 NFCE_FE_DB=SCAN_FE NFCE_PORT=$port \
NFCE_DB_PORT=$pgport NFCE_DB_USER=postgres NFCE_DB_PASSWORD= NFCE_API_USER=$API_USER NFCE_API_PASSWORD=$API_PASSWORD \
NFCE_LOG_FILE="$server_log" NFCE_ACCESS_LOG=S "$build/dozadenfce" start </dev/null >"$work/console.txt" 2>&1 &
server_pid=$!
alive() { curl -s -o /dev/null -m 5 "http://127.0.0.1:$port/healthz"; }
for _ in $(seq 1 100); do alive && break; sleep 0.1; done
alive || { log "the server does not answer"; cat "$work/console.txt" >&2; exit 1; }

# ---- a realistic value for each path parameter ----------------------------------------------------
# Device filters: a condition over the route's table, as devices send them. Some routes name a
# plain search text pFiltro too; those are ordinary text parameters.
filter_for() {
  case "$1" in
    */filtrarprodutos/*) echo "nompro like 'OLEO%'" ;;
    */clienteFiltro/*)   echo "nomcli like 'MARIA%'" ;;
    */posto/abastecidas/*) echo "A.codbom = 'B01'" ;;
    /api/dav/*)          echo "codcli = '000001'" ;;
    */formapagamento/*)  echo "where desforpg like 'CARTAO%'" ;;
    */convenios/*)       echo "where nomadm = 'CIELO'" ;;
    */conveniosredes/*)  echo "where nomrede like 'VISA%'" ;;
    */cidade/*)          echo "where nommun like 'CAMP%'" ;;
    *)                   return 1 ;;
  esac
}
value_for() {  # pattern, parameter name, type letter
  local pattern=$1 name=$2 type=$3
  case "$type" in
    B) echo false; return ;;
    D) case "$name" in pValBai) echo 39.9 ;; *) echo 2 ;; esac; return ;;
  esac
  case "$name" in
    pFiltro) filter_for "$pattern" || echo CARLOS ;;
    pImei|pIMEI) echo 356938035643809 ;;
    pCodUsu) echo 1 ;;
    pSenha) echo 1234 ;;
    pCodCli) echo 000001 ;;
    pCpfCli) echo 123.456.789-09 ;;
    pCodGru) echo 0002 ;;
    pCodPro) echo 000001 ;;
    pNumFab) echo LUB-1540 ;;
    pNivel) echo 1 ;;
    pNumOrc|pIdNumOrc) echo 900100 ;;
    pNumDav|pIdNumDav) echo 400 ;;
    pNumRet) echo 5001 ;;
    pPlaca) echo FRT1A23 ;;
    pIdMotorista) echo 1 ;;
    pNumAba) echo 1001 ;;
    pQtdRec) echo 10 ;;
    pMaquina) echo PISTA1 ;;
    pIpMaquina) echo 192.168.0.10 ;;
    pCorForm) echo FF0000 ;;
    pCorTituloForm) echo 000000 ;;
    pTipo) echo NUMORC ;;
    pValor) echo 13010000 ;;
    pNomRede) echo VISA ;;
    pVeiculo) echo FIORINO ;;
    pNomMot) echo JOSE ;;
    pDatVen) echo 31-12-2030 ;;
    pNumParc) echo 1 ;;
    pNumDoc) echo 900100-3 ;;
    pValdoc) echo 50,40 ;;
    pDesForPg) echo "CARTAO CREDITO" ;;
    pDavCalcDevLimite) echo N ;;
    pQtdBai) echo 2 ;;
    *) echo 1 ;;
  esac
}
# The status of every request the server logged for a route pattern (access log lines: method,
# pattern, status, size, time, client).
answers() {
  awk -v p="$1" '{ for (i = 2; i < NF; i++) if ($i == p && $(i + 1) ~ /^[0-9][0-9][0-9]$/) { print $(i + 1); break } }' \
    "$server_log"
}
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

# ---- the scan ------------------------------------------------------------------------------------
# sqlmap's output of each route stays in the build folder.
logs="$build/sqlmap-logs"
rm -rf "$logs" && mkdir -p "$logs"
started=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
t0=$(date +%s)
rows=()
routes_tried=0
injectable=0
oracles=0
failures=0
total_requests=0
while IFS=$'\t' read -r method pattern types auth; do
  [ "$method" = GET ] || continue
  [[ "$types" == *S* ]] || continue
  [[ "$pattern" =~ $ROUTES ]] || continue
  # The URL: each ($name) segment by its value, text ones marked as injection points.
  url="http://127.0.0.1:$port"
  i=0
  marks=0
  filter_params=  # sqlmap's names of the filter injection points ("#1* (URI)", ...)
  IFS='/' read -ra segs <<<"${pattern#/}"
  for seg in "${segs[@]}"; do
    if [[ "$seg" =~ ^\(\$([A-Za-z0-9_]+)\)$ ]]; then
      name=${BASH_REMATCH[1]}
      type=${types:$i:1}
      value=$(urlencode "$(value_for "$pattern" "$name" "$type")")
      if [ "$type" = S ]; then
        value="$value*"
        marks=$((marks + 1))
        [ "$name" = pFiltro ] && filter_for "$pattern" >/dev/null && filter_params+="${filter_params:+,}#$marks* (URI)"
      fi
      url+="/$value"
      i=$((i + 1))
    else
      url+="/$seg"
    fi
  done
  routes_tried=$((routes_tried + 1))
  before=$(answers "$pattern" | wc -l)
  out="$logs/$routes_tried.txt"
  log "[$routes_tried] $pattern"
  rc=0
  sqlmap -u "$url" --auth-type=Basic --auth-cred="$API_USER:$API_PASSWORD" --batch \
    --level="$LEVEL" --risk="$RISK" $DBMS_OPT --time-sec="$TIME_SEC" --timeout=30 --retries=1 \
    --answers="keep testing=Y" --flush-session --output-dir="$work/sqlmap" --disable-coloring >"$out" 2>&1 || rc=$?
  after=$(answers "$pattern" | wc -l)
  requests=$((after - before))
  total_requests=$((total_requests + requests))
  statuses=$(answers "$pattern" | tail -n "$requests" | sort | uniq -c |
             awk '{printf "%s%s:%s", sep, $2, $1; sep=" "}')
  if grep -q "identified the following injection point" "$out"; then
    # A device filter is a condition by design: sqlmap sees its "and 1=1" / "and 1=2" as a
    # boolean oracle. That is no injection as long as nothing but the condition language gets
    # through: every detection is boolean-based, on a filter, and sqlmap could not run one
    # expression of any database through it (its fingerprinting fails).
    techniques=$(grep -E '^ +Type: ' "$out" | sed -E 's/^ +Type: //' | sort -u | paste -sd, -)
    params=$(grep -E '^Parameter: ' "$out" | sed -E 's/^Parameter: //' | paste -sd, -)
    if [ "$techniques" = "boolean-based blind" ] && [ "$filter_params" = "$params" ] &&
       grep -q "not able to fingerprint the back-end database" "$out"; then
      outcome="not injectable (filter condition language only: boolean oracle of the filter, no SQL ran)"
      oracles=$((oracles + 1))
    else
      outcome="INJECTABLE ($params: $techniques)"
      injectable=$((injectable + 1))
      log "    sqlmap reports an injection:"; sed -n '/identified the following injection point/,/^---$/p' "$out" >&2
    fi
  elif grep -q "do not appear to be injectable" "$out"; then
    outcome="not injectable"
  else
    outcome="scan failed (sqlmap exit $rc)"
    failures=$((failures + 1))
    log "    sqlmap ended without a verdict:"; tail -20 "$out" >&2
  fi
  if ! alive; then
    outcome="$outcome; the server stopped answering"
    failures=$((failures + 1))
  fi
  rows+=("$(printf '%-96s %7d  %-28s %s' "$pattern" "$requests" "$statuses" "$outcome")")
done < <("$build/nfce-routes")
elapsed=$(( $(date +%s) - t0 ))

{
  echo "SQL injection scan of the route table"
  echo
  echo "Date:      $started"
  echo "Tool:      $(sqlmap --version 2>/dev/null | head -1), --level=$LEVEL --risk=$RISK $DBMS_OPT --time-sec=$TIME_SEC"
  echo "Target:    the server on demo data (db/demo_*.sql), Basic auth; every GET route of the route table with"
  echo "           a text path segment, each such segment an injection point"
  echo "Command:   LEVEL=$LEVEL RISK=$RISK tests/security/sqlmap-scan.sh BUILD${ROUTES:+ (ROUTES='$ROUTES')}"
  echo "Duration:  ${elapsed}s"
  echo
  printf '%-96s %7s  %-28s %s\n' "Route" "Requests" "Answers (status:count)" "Outcome"
  for r in "${rows[@]}"; do echo "$r"; done
  echo
  echo "Routes tried: $routes_tried   requests: $total_requests   injections: $injectable   failed scans: $failures"
  echo "Filter routes where sqlmap saw the filter's own boolean conditions and could run no SQL: $oracles"
  if [ "$injectable" -eq 0 ] && [ "$failures" -eq 0 ]; then echo "Outcome: no injection found"; else echo "Outcome: FAILED"; fi
} >"$summary"
cat "$summary"
[ "$routes_tried" -gt 0 ] && [ "$injectable" -eq 0 ] && [ "$failures" -eq 0 ]
