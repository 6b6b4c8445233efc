#!/usr/bin/env bash
# The tests that race, break the database or the server, hammer limits or kill the server, each
# run ROUNDS times in a row (10) beside a CPU load on every core the tests may use, stopping at
# the first failure. The load is stress-ng (Debian's stress-ng; installed when missing and root),
# one CPU worker a core at normal priority, so the tests compete for every core they get.
#
#   under_load.sh BUILD [ROUNDS]
#   CPUS=0,1 under_load.sh BUILD     the tests and the load on those CPUs only (a 2-core machine)
#   TESTS='regex'                     the ctest names instead of the default below
#   LOAD=0                            no load (the same loop on an idle machine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: under_load.sh BUILD [ROUNDS]}" && pwd)
rounds=${2:-10}
tests=${TESTS:-'^(http_pgtest|forecourt_pgtest|faults_pgtest|crash_walk_test|abuse_test|outage_test|failover_test|nginx_pgtest)$'}

pin=()
if [ -n "${CPUS:-}" ]; then pin=(taskset -c "$CPUS"); fi
cores=$("${pin[@]}" nproc)

load_pid=
if [ "${LOAD:-1}" != 0 ]; then
  if ! command -v stress-ng >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then DEBIAN_FRONTEND=noninteractive apt-get install -y -qq stress-ng >/dev/null; else
      echo "stress-ng is missing (apt-get install stress-ng)" >&2; exit 1
    fi
  fi
  "${pin[@]}" stress-ng --cpu "$cores" --cpu-method matrixprod --quiet &
  load_pid=$!
fi
dir=$(mktemp -d /tmp/nfce-test-cluster-XXXXXX)
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null || true
  "$root/scripts/pgcluster.sh" stop "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"${pin[@]}" "$root/scripts/pgcluster.sh" start "$dir" >/dev/null
export NFCE_TEST_PGENV="$dir/env"
echo "== $rounds rounds of $tests on $cores cores${CPUS:+ (CPUs $CPUS)}, $([ -n "$load_pid" ] && echo "beside stress-ng --cpu $cores" || echo idle)"
t0=$(date +%s)
for r in $(seq 1 "$rounds"); do
  echo "== round $r ($(( $(date +%s) - t0 )) s)"
  "${pin[@]}" ctest --test-dir "$build" -R "$tests" -j2 --output-on-failure ${CTEST_ARGS:-} ||
    { echo "== failed in round $r after $(( $(date +%s) - t0 )) s"; exit 1; }
done
echo "== $rounds rounds passed in $(( $(date +%s) - t0 )) s"
