#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for tests and the demo.
#
#   pgcluster.sh start DIR [SCHEMA_DIR]  create DIR, start a cluster on 127.0.0.1 at a free port,
#                                        create the template databases nfce_erp_tpl and nfce_fe_tpl
#                                        from SCHEMA_DIR/erp.sql and fe.sql, write DIR/env
#   pgcluster.sh stop DIR                stop the cluster and remove DIR
#   pgcluster.sh restart DIR MODE [SECS] stop it (pg_ctl mode fast or immediate), wait SECS, start it
#                                        again on the same port
#   pgcluster.sh standby DIR PRIMARY_DIR  a synchronous streaming standby of the cluster in
#                                        PRIMARY_DIR (pg_basebackup -R), on a free port; the primary
#                                        then commits only what the standby has written
#   pgcluster.sh promote DIR             promote the standby in DIR to a primary
#   pgcluster.sh halt DIR                stop the cluster (immediate), keeping DIR
#
# PG_EXTRA_OPTS is added to the server options of start (last, so it overrides them).
#
# DIR/env holds PGHOST, PGPORT and PGUSER for the superuser (trust on loopback).
# As root the server runs as user postgres.
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
cmd=${1:?usage: pgcluster.sh start|stop DIR}
dir=${2:?usage: pgcluster.sh start|stop DIR}
here=$(cd "$(dirname "$0")" && pwd)
schema=${3:-$here/../db}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# A port below the ephemeral range: a restart must find its port free again, and a client socket
# that took it as its local port (thousands come and go under a load test) would hold it.
free_port() {
  local p lo=32768
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  local base=10000 span=$(( lo - 10000 ))
  if [ "$span" -lt 2000 ]; then base=20000; span=30000; fi
  for _ in $(seq 1 200); do
    p=$(( base + RANDOM % span ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; return 1
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; chmod 700 "$dir"; fi
  as_owner "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=${PG_MAX_CONNECTIONS:-300} -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=128MB ${PG_EXTRA_OPTS:-}" \
         start >/dev/null; then
      break
    fi
    [ "$attempt" -eq 5 ] && { cat "$dir/server.log" >&2; exit 1; }
  done
  cat >"$dir/env" <<ENV
PGHOST=127.0.0.1
PGPORT=$port
PGUSER=postgres
ENV
  export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres
  psql -q -v ON_ERROR_STOP=1 -d postgres -c "CREATE DATABASE nfce_erp_tpl" -c "CREATE DATABASE nfce_fe_tpl" >/dev/null
  psql -q -v ON_ERROR_STOP=1 -d nfce_erp_tpl -f "$schema/erp.sql" >/dev/null
  psql -q -v ON_ERROR_STOP=1 -d nfce_fe_tpl -f "$schema/fe.sql" >/dev/null
  echo "$port"
  ;;
restart)
  mode=${3:-fast}
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null
  sleep "${4:-0}"
  # postmaster.opts keeps the options of the last start: the same port and settings.
  opts=$(sed -E 's/^[^ ]+ //' "$dir/data/postmaster.opts" | tr -d '"')
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$opts" start >/dev/null
  ;;
standby)
  primary=${3:?usage: pgcluster.sh standby DIR PRIMARY_DIR}
  primary=$(cd "$primary" && pwd)
  . "$primary/env"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; chmod 700 "$dir"; fi
  as_owner "$PGBIN/pg_basebackup" -h "$PGHOST" -p "$PGPORT" -U postgres -D "$dir/data" -R -X stream -c fast \
    -d "application_name=standby1" >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    # The options of the primary's start, on another port and socket folder.
    opts=$(sed -E 's/^[^ ]+ //' "$primary/data/postmaster.opts" | tr -d '"' | sed -E "s/(^| )-D [^ ]+//; s| -p [0-9]+| -p $port|; s| -k [^ ]+| -k $dir|")
    if as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$opts" start >/dev/null; then
      break
    fi
    [ "$attempt" -eq 5 ] && { cat "$dir/server.log" >&2; exit 1; }
  done
  printf 'PGHOST=127.0.0.1\nPGPORT=%s\nPGUSER=postgres\n' "$port" >"$dir/env"
  # Synchronous from now on: a commit returns once the standby has the WAL.
  psql -q -v ON_ERROR_STOP=1 -h "$PGHOST" -p "$PGPORT" -U postgres -d postgres \
    -c "ALTER SYSTEM SET synchronous_standby_names = 'standby1'" -c "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 1 100); do
    state=$(psql -At -h "$PGHOST" -p "$PGPORT" -U postgres -d postgres \
      -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby1'")
    [ "$state" = sync ] && break
    sleep 0.1
  done
  [ "$state" = sync ] || { echo "the standby did not become synchronous" >&2; exit 1; }
  echo "$port"
  ;;
promote)
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
  ;;
halt)
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: pgcluster.sh start|stop|restart|standby|promote|halt DIR" >&2; exit 2 ;;
esac
