#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer in a tree of their own, and run on the corpora kept in fuzz/corpus/<target>/.
# A run writes what it adds to DIR/work/<target> and a finding to DIR/artifacts/<target>-<kind>-<sha1>;
# the targets run side by side, each under nice, and a table line is printed as each one ends.
#
#   fuzz.sh smoke DIR [SECONDS]     each target for SECONDS (5), one process each: make test.
#                                   The corpora stay as they are.
#   fuzz.sh soak DIR [RUNS]         each target for RUNS executions (10000000) on the machine's cores
#                                   (a slow target in libFuzzer's -fork mode over several processes,
#                                   the executions summed), then what the runs found merged into
#                                   fuzz/corpus/<target>/ and a finding kept there as <kind>-<sha1>:
#                                   the next soak starts from there. Figures in DIR/soak.txt (or
#                                   SOAK_REPORT): make soak
#   fuzz.sh merge DIR               minimise fuzz/corpus/<target> together with what the runs in DIR
#                                   found (what soak does at its end)
#   fuzz.sh run DIR TARGET [ARG...] one target with libFuzzer's own arguments (a crash file, say)
#
# TARGETS (names apart by blanks) limits the targets; JOBS (nproc) is the build's parallelism, CORES
# (nproc) the processes a soak shares out, NICE (10) their niceness.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cmd=${1:?usage: fuzz.sh smoke|soak|merge|run DIR ...}
dir=${2:?usage: fuzz.sh smoke|soak|merge|run DIR ...}
shift 2
TARGETS=${TARGETS:-filter_fuzz json_fuzz http_fuzz ini_fuzz unscramble_fuzz}
JOBS=${JOBS:-$(nproc)}
CORES=${CORES:-$(nproc)}
NICE=${NICE:-10}

# Longest input each target is given: about the largest thing it takes in real use.
max_len() {
  case "$1" in
    filter_fuzz|unscramble_fuzz) echo 512 ;;
    ini_fuzz) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

# A target's share of the cores in a soak, by how slow one execution is (measured on this tree:
# the configuration file about 3,000 a second and process, the JSON records and the unscrambler
# about 25,000, the filters and the HTTP request path about 50,000).
weight() {
  case "$1" in
    ini_fuzz) echo 8 ;;
    json_fuzz|unscramble_fuzz) echo 2 ;;
    *) echo 1 ;;
  esac
}

# Processes of a target in a soak: its share of CORES, at least one.
workers() {  # target
  local total=0 t n
  for t in $TARGETS; do total=$(( total + $(weight "$t") )); done
  n=$(( (CORES * $(weight "$1") * 2 + total) / (total * 2) ))  # rounded
  echo $(( n < 1 ? 1 : n ))
}

build() {
  bash "$here/install-deps.sh"
  echo "building the fuzz targets ($TARGETS) with clang in $dir, $JOBS jobs"
  # A tree configured from another source folder (an older layout) is started again.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
    mkdir -p "$dir"
  fi
  cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DNFCE_TESTS=OFF -DNFCE_FUZZ=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"$JOBS" --target $TARGETS >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log" >&2; exit 1; }
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target over its corpus, niced; libFuzzer's output goes to DIR/logs/<target>.txt.
fuzz() {  # target, libFuzzer options...
  local t=$1; shift
  mkdir -p "$dir/work/$t" "$dir/artifacts" "$dir/logs" "$root/fuzz/corpus/$t"
  (cd "$dir" && nice -n "$NICE" "$dir/fuzz/$t" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048 \
     -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" "$@" \
     "$dir/work/$t" "$root/fuzz/corpus/$t") >"$dir/logs/$t.txt" 2>&1
}

# Executions, coverage, corpus and speed of a finished run, from its log. A run in -fork mode has
# no final stats of its own: its executions are the sum over its jobs, from its last status line.
figures() {  # target, seconds, processes
  local log="$dir/logs/$1.txt"
  local runs cov ft corp speed rss
  if grep -q '^INFO: -fork=' "$log"; then
    read -r runs cov ft corp < <(grep -E '^#[0-9]+: cov:' "$log" | tail -1 |
      sed -E 's/^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 \2 \3 \4/')
    [ -n "${runs:-}" ] && [ "$2" -gt 0 ] && speed=$(( runs / $2 ))
    rss=-
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
    read -r cov ft corp < <(grep -E '^#[0-9]+' "$log" | tail -1 |
      sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+\/[0-9]+[a-zA-Z]*).*/\1 \2 \3/')
  fi
  printf '%-16s %12s %10s %8s %8s %14s %9s %8s %6s\n' "$1" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$2" "${rss:-?}" "$3"
}
header() {
  printf '%-16s %12s %10s %8s %8s %14s %9s %8s %6s\n' target executions exec/s cov ft corpus seconds rss_mb procs
}

# Every target at once, each with the given options (and -fork=N when it has more than one
# process); a line for each as it ends. Fails when any found something, after all have ended.
run_all() {  # processes per target: "one" or "share"; libFuzzer options...
  local share=$1; shift
  local t pids=() failed=()
  header
  for t in $TARGETS; do
    (
      n=1
      [ "$share" = share ] && n=$(workers "$t")
      opts=()
      # In -fork mode a timeout or an out-of-memory is a finding too, as it is in one process.
      [ "$n" -gt 1 ] && opts=(-fork="$n" -ignore_timeouts=0 -ignore_ooms=0)
      t0=$(date +%s) rc=0
      fuzz "$t" "${opts[@]}" "$@" || rc=$?
      figures "$t" $(( $(date +%s) - t0 )) "$n"
      if [ "$rc" -ne 0 ]; then
        echo "$t FAILED (exit $rc): $dir/logs/$t.txt" >&2
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$dir/logs/$t.txt" | head -20 >&2
      fi
      exit "$rc"
    ) &
    pids+=("$!:$t")
  done
  for p in "${pids[@]}"; do
    wait "${p%%:*}" || failed+=("${p#*:}")
  done
  [ ${#failed[@]} -eq 0 ] || { echo "found something: ${failed[*]}" >&2; return 1; }
}

# Inputs of a corpus folder and its size.
corpus_size() {
  echo "$(find "$1" -maxdepth 1 -type f | wc -l) inputs, $(find "$1" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }') bytes"
}

# Coverage of a corpus as one process measures it (the same figure whether the run forked or not).
corpus_cov() {  # target
  "$dir/fuzz/$1" -runs=0 -max_len="$(max_len "$1")" "$root/fuzz/corpus/$1" 2>&1 |
    sed -n -E 's/^#[0-9]+[[:space:]]+INITED cov: ([0-9]+) ft: ([0-9]+).*/cov \1 ft \2/p' | tail -1
}

# fuzz/corpus/<target> minimised (-merge=1) together with DIR/work/<target>. The seeds with a name
# of their own, written by hand or a finding kept as <kind>-<sha1>, stay as they are; the rest is
# what adds to their coverage, named by its SHA-1 as libFuzzer names it. The work folder is emptied
# once merged.
merge_corpus() {  # target
  local t=$1 corpus="$root/fuzz/corpus/$1" new
  mkdir -p "$corpus" "$dir/work/$t" "$dir/logs"
  new=$(mktemp -d "$dir/merge-$t.XXXXXX")
  find "$corpus" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp -p {} "$new/" \;
  if ! nice -n "$NICE" "$dir/fuzz/$t" -merge=1 -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048 \
       "$new" "$corpus" "$dir/work/$t" >"$dir/logs/$t-merge.txt" 2>&1; then
    echo "$t: the merge failed, the corpus is left as it was: $dir/logs/$t-merge.txt" >&2
    rm -rf "$new"
    return 1
  fi
  rm -rf "$corpus"
  mv "$new" "$corpus"
  chmod 755 "$corpus"
  find "$dir/work/$t" -mindepth 1 -delete
}

# What a soak found, kept in the target's corpus as <kind>-<sha1> (a seed for the next runs).
keep_findings() {  # marker file older than the run
  local f name t
  [ -d "$dir/artifacts" ] || return 0
  while IFS= read -r f; do
    name=$(basename "$f")
    for t in $TARGETS; do
      case "$name" in
        "$t"-crash-*|"$t"-leak-*|"$t"-timeout-*|"$t"-oom-*)
          cp "$f" "$root/fuzz/corpus/$t/${name#"$t"-}"
          echo "kept: fuzz/corpus/$t/${name#"$t"-}" ;;
      esac
    done
  done < <(find "$dir/artifacts" -maxdepth 1 -type f -newer "$1")
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$cmd" in
smoke)
  build
  run_all one -max_total_time="${1:-5}"
  ;;
soak)
  build
  runs=${1:-10000000}
  marker="$dir/soak-started"
  touch "$marker"
  declare -A before
  for t in $TARGETS; do mkdir -p "$root/fuzz/corpus/$t"; before[$t]=$(corpus_size "$root/fuzz/corpus/$t"); done
  {
    t0=$(date +%s)
    echo "Fuzzing soak: $runs executions per target, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $CORES of $(nproc) cores, nice $NICE"
    echo "clang $(clang++ -dumpversion), -fsanitize=fuzzer,address,undefined, LeakSanitizer on"
    rc=0
    run_all share -runs="$runs" || rc=1
    echo "fuzzing: $(( $(date +%s) - t0 )) s"
    keep_findings "$marker"
    echo "corpora merged into fuzz/corpus/ (cov and ft: of the merged corpus, in one process):"
    for t in $TARGETS; do
      merge_corpus "$t" || rc=1
      echo "$t: ${before[$t]} before, $(corpus_size "$root/fuzz/corpus/$t") after; $(corpus_cov "$t")"
    done
    echo "wall time: $(( $(date +%s) - t0 )) s"
    exit "$rc"
  } 2>&1 | tee "${SOAK_REPORT:-$dir/soak.txt}"
  [ "${PIPESTATUS[0]}" -eq 0 ]
  ;;
merge)
  build
  rc=0
  for t in $TARGETS; do
    merge_corpus "$t" || rc=1
    echo "$t: $(corpus_size "$root/fuzz/corpus/$t"); $(corpus_cov "$t")"
  done
  exit "$rc"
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
