#!/usr/bin/env bash
# The whole test suite: the fuzz smoke, then every test program against one throwaway PostgreSQL
# cluster, removed at the end whatever happens (failure, Ctrl-C, SIGTERM). Each step says what it
# is doing as it goes.
#
#   CTEST_ARGS   more arguments for ctest (-R outage, say); FUZZ_SMOKE=0 leaves the fuzz smoke out
#   JOBS         build jobs of the fuzz tree (every core); TEST_JOBS test programs at once
#                (half the cores, 2 to 4)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
cores=$(nproc 2>/dev/null || echo 2)
test_jobs=${TEST_JOBS:-$(( cores / 2 < 2 ? 2 : (cores / 2 > 4 ? 4 : cores / 2) ))}
started=$(date +%s)
elapsed() { echo "$(( $(date +%s) - started )) s"; }

if [ "${FUZZ_SMOKE:-1}" != 0 ]; then
  echo "== fuzz smoke: each fuzz target for 5 s under ASan and UBSan (scripts/fuzz.sh smoke $build/fuzz)"
  JOBS=${JOBS:-$cores} bash "$here/fuzz.sh" smoke "$build/fuzz" 5
  echo "== fuzz smoke passed ($(elapsed))"
fi

dir=$(mktemp -d /tmp/nfce-test-cluster-XXXXXX)
cleanup() { "$here/pgcluster.sh" stop "$dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the tests' PostgreSQL cluster in $dir"
"$here/pgcluster.sh" start "$dir" >/dev/null
export NFCE_TEST_PGENV="$dir/env"
echo "== the test programs, $test_jobs at a time (those that measure time or recovery alone)"
status=0
# shellcheck disable=SC2086
ctest --test-dir "$build" -j"$test_jobs" --output-on-failure ${CTEST_ARGS:-} || status=$?
echo "== tests done in $(elapsed) (status $status)"
exit "$status"
