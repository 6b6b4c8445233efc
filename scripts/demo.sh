#!/usr/bin/env bash
# The server on a throwaway PostgreSQL with demo data, in the foreground with its console.
# "quit" stops the server; the cluster is removed on the way out. The HTTP port is NFCE_PORT
# (8080 when unset); the script ends with the server's exit status, so a failed start (the port
# taken, say) is a failure of the demo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true

http_port=${NFCE_PORT:-8080}
if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then
  echo "port $http_port is already in use: set NFCE_PORT to a free port (NFCE_PORT=8090 make demo)" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/nfce-demo-cluster-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  "$here/pgcluster.sh" stop "$dir"; echo "demo database removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$("$here/pgcluster.sh" start "$dir")
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres
psql -q -v ON_ERROR_STOP=1 -d postgres \
  -c 'CREATE DATABASE "NFCE_ERP" TEMPLATE nfce_erp_tpl' -c 'CREATE DATABASE "NFCE_FE" TEMPLATE nfce_fe_tpl' >/dev/null
psql -q -v ON_ERROR_STOP=1 -d NFCE_ERP -f "$root/db/demo_erp.sql" >/dev/null
psql -q -v ON_ERROR_STOP=1 -d NFCE_FE -f "$root/db/demo_fe.sql" >/dev/null

# The configuration file as the set-up window writes it; the installation's database port and
# the demo's API credentials come from the environment.
"$build/dozadenfce" --setup 127.0.0.1 NFCE_ERP 127.0.0.1 NFCE_FE >/dev/null
export NFCE_PORT=$http_port NFCE_DB_PORT=$port NFCE_DB_USER=postgres NFCE_DB_PASSWORD=
export NFCE_API_USER=demo NFCE_API_PASSWORD=demo123
# The technician's own pair for the status page and the receipts (never the devices').
export NFCE_STATUS_USER=tecnico NFCE_STATUS_PASSWORD=tecnico123

# The same settings as a settings file (the form of the service's /etc/default/dozadenfce), for the
# schema check printed below; it goes with the cluster's folder.
settings="$dir/dozadenfce.env"
cat >"$settings" <<ENV
NFCE_ERP_HOST=127.0.0.1
NFCE_ERP_DB=NFCE_ERP
NFCE_FE_HOST=127.0.0.1
NFCE_FE_DB=NFCE_FE
NFCE_DB_PORT=$port
NFCE_DB_USER=postgres
NFCE_DB_PASSWORD=
ENV

# The NFe-service simulator beside the server: it processes the NFC-e queue every second.
NFCE_ERP_DB=NFCE_ERP "$build/nfe-service-sim" --interval-ms 1000 >"$build/nfe-service-sim.log" 2>&1 &
sim_pid=$!

cat <<MSG
Demo databases on 127.0.0.1:$port (NFCE_ERP, NFCE_FE).
Server on http://127.0.0.1:$http_port/api/  user: demo  password: demo123
  curl -u demo:demo123 http://127.0.0.1:$http_port/api/
Devices (IMEI): 356938035643809 (terminal 001), 356938035643817 (terminal 002)
Schema check of the demo databases (from another shell, while the demo runs):
  $build/dozadenfce --check --env-file $settings
Server log: $build/dozadenfce.log
NFe-service simulator (processes the NFC-e queue every second): $build/nfe-service-sim.log
Status page (the technician's own pair): http://tecnico:tecnico123@127.0.0.1:$http_port/status
Receipts (DANFE NFC-e) of the authorised documents: linked on the status page
  (the README's forecourt road ends with one: /api/nfce/NUMCTR/NUMORC/danfe, ?largura=58 for 58 mm)
Type "quit" to stop.
MSG
status=0
"$build/dozadenfce" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the demo server ended with status $status (see the line above for the reason)" >&2
fi
exit "$status"
