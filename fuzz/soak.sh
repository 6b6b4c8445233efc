#!/usr/bin/env bash
# make soak: every fuzz target for ten million executions (scripts/fuzz.sh soak), in BUILD/fuzz.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: soak.sh BUILD}
exec bash "$here/../scripts/fuzz.sh" soak "$build/fuzz" "${FUZZ_RUNS:-10000000}"
