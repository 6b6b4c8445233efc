#!/usr/bin/env bash
# Builds the filter fuzzer with clang in DIR and runs it for SECONDS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: fuzz.sh DIR [SECONDS]}
seconds=${2:-10}
cmake -S "$here/../fuzz" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 >/dev/null
mkdir -p "$dir/corpus"
# Seeds: what devices send.
printf "%s" "A.sel = 'S' and (B.prebomba > 5.5 or C.nompro like 'GAS%')" >"$dir/corpus/seed1"
printf "%s" "where A.codbom = '001'" >"$dir/corpus/seed2"
printf "%s" "not A.numaba is null" >"$dir/corpus/seed3"
"$dir/filter_fuzz" -max_total_time="$seconds" -max_len=256 -print_final_stats=1 "$dir/corpus" 2>&1 | tail -5
