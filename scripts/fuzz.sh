#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer in a tree of their own, and run on the corpora kept in fuzz/corpus/<target>/.
# Those stay as they are: what a run adds goes to DIR/work/<target>, a crash to DIR/artifacts/.
#
#   fuzz.sh smoke DIR [SECONDS]     each target for SECONDS (5): make test
#   fuzz.sh soak DIR [RUNS]         each target for RUNS executions (10000000), figures in
#                                   DIR/soak.txt (or SOAK_REPORT): make soak
#   fuzz.sh merge DIR               minimise fuzz/corpus/<target> together with what the runs in DIR
#                                   found (after a soak, to keep its new coverage)
#   fuzz.sh run DIR TARGET [ARG...] one target with libFuzzer's own arguments (a crash file, say)
#
# TARGETS (names apart by blanks) limits the targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cmd=${1:?usage: fuzz.sh smoke|soak|merge|run DIR ...}
dir=${2:?usage: fuzz.sh smoke|soak|merge|run DIR ...}
shift 2
TARGETS=${TARGETS:-filter_fuzz json_fuzz http_fuzz ini_fuzz unscramble_fuzz}

# Longest input each target is given: about the largest thing it takes in real use.
max_len() {
  case "$1" in
    filter_fuzz|unscramble_fuzz) echo 512 ;;
    ini_fuzz) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

build() {
  bash "$here/install-deps.sh"
  # A tree configured from another source folder (an older layout) is started again.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DNFCE_TESTS=OFF -DNFCE_FUZZ=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"${JOBS:-2}" --target $TARGETS >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log" >&2; exit 1; }
}

# One target over its corpus; libFuzzer's output goes to DIR/logs/<target>.txt.
fuzz() {  # target, libFuzzer options...
  local t=$1; shift
  mkdir -p "$dir/work/$t" "$dir/artifacts" "$dir/logs" "$root/fuzz/corpus/$t"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  (cd "$dir" && "$dir/fuzz/$t" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048 -detect_leaks=1 \
     -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" "$@" "$dir/work/$t" "$root/fuzz/corpus/$t") \
     >"$dir/logs/$t.txt" 2>&1
}

# Executions, coverage, corpus and speed of a finished run, from its log.
figures() {  # target, seconds
  local log="$dir/logs/$1.txt"
  local runs cov ft corp speed rss
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  read -r cov ft corp < <(grep -E '^#[0-9]+' "$log" | tail -1 |
    sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+\/[0-9]+[a-zA-Z]*).*/\1 \2 \3/')
  printf '%-16s %12s %10s %8s %8s %14s %9s %8s\n' "$1" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$2" "${rss:-?}"
}
header() { printf '%-16s %12s %10s %8s %8s %14s %9s %8s\n' target executions exec/s cov ft corpus seconds rss_mb; }

# Runs every target with the given options; stops at the first that finds something.
run_all() {  # libFuzzer options...
  header
  for t in $TARGETS; do
    local t0 rc=0
    t0=$(date +%s)
    fuzz "$t" "$@" || rc=$?
    figures "$t" $(( $(date +%s) - t0 ))
    if [ "$rc" -ne 0 ]; then
      echo "$t FAILED (exit $rc): $dir/logs/$t.txt" >&2
      grep -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$dir/logs/$t.txt" | head -20 >&2
      return 1
    fi
  done
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$cmd" in
smoke)
  build
  run_all -max_total_time="${1:-5}"
  ;;
soak)
  build
  runs=${1:-10000000}
  {
    echo "Fuzzing soak: $runs executions per target, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores"
    echo "clang $(clang++ -dumpversion), -fsanitize=fuzzer,address,undefined, LeakSanitizer on"
    run_all -runs="$runs"
  } | tee "${SOAK_REPORT:-$dir/soak.txt}"
  [ "${PIPESTATUS[0]}" -eq 0 ]
  ;;
merge)
  build
  for t in $TARGETS; do
    new=$(mktemp -d)
    "$dir/fuzz/$t" -merge=1 -max_len="$(max_len "$t")" "$new" "$root/fuzz/corpus/$t" "$dir/work/$t" \
      >"$dir/logs/$t-merge.txt" 2>&1
    rm -rf "$root/fuzz/corpus/$t"
    mv "$new" "$root/fuzz/corpus/$t"
    chmod 755 "$root/fuzz/corpus/$t"
    echo "$t: $(ls "$root/fuzz/corpus/$t" | wc -l) inputs, $(du -sk "$root/fuzz/corpus/$t" | cut -f1) KiB"
  done
  ;;
run)
  build
  t=${1:?usage: fuzz.sh run DIR TARGET [ARG...]}
  shift
  "$dir/fuzz/$t" -max_len="$(max_len "$t")" "$@"
  ;;
*)
  echo "usage: fuzz.sh smoke|soak|merge|run DIR ..." >&2; exit 2 ;;
esac
