#!/usr/bin/env bash
# Runs the whole test suite against one throwaway PostgreSQL cluster, removed at the end
# whatever happens (failure, Ctrl-C, SIGTERM).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)

dir=$(mktemp -d /tmp/nfce-test-cluster-XXXXXX)
cleanup() { "$here/pgcluster.sh" stop "$dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/pgcluster.sh" start "$dir" >/dev/null
export NFCE_TEST_PGENV="$dir/env"
ctest --test-dir "$build" -j2 --output-on-failure ${CTEST_ARGS:-}
