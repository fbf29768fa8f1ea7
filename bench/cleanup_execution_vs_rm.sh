#!/usr/bin/env bash
# Times a clean-up execution that empties one cache folder of 50,000 files beside `rm -rf` of the
# same folder: each run gets a fresh copy of the tree (not timed), ours and rm take turns run by
# run, and the medians and the ratio are printed with the load average.
#
#   bench/cleanup_execution_vs_rm.sh [--files N] [--runs R] [--build DIR]
#
# Our side is `deletion_bench clean`: one process per run that maps C: of an emulated machine onto
# the copy and runs the engine of a clean-up execution on C:\cache (every safety check made).
set -euo pipefail

files=50000
runs=5
build="$(cd "$(dirname "$0")/.." && pwd)/build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) files="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench="$build/bench/deletion_bench"
[[ -x "$bench" ]] || { echo "build the project first ($bench is missing)" >&2; exit 1; }

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
"$bench" generate "$workdir/template" --files "$files"
echo "tree: $(find "$workdir/template" -type f | wc -l) files, $(find "$workdir/template" -type d | wc -l) directories"

fresh_copy() { rm -rf "$workdir/run"; cp -a "$workdir/template" "$workdir/run"; sync -f "$workdir/run" 2> /dev/null || true; }
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
ours=() peer=()
for ((i = 0; i < runs; i++)); do
  fresh_copy
  ours+=("$(time_ms "$bench" clean "$workdir/run")")
  [[ -z "$(find "$workdir/run/cache" -type f 2> /dev/null | head -1)" ]] || { echo "ours left files behind" >&2; exit 1; }
  fresh_copy
  peer+=("$(time_ms rm -rf "$workdir/run/cache")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
o=$(median "${ours[@]}")
p=$(median "${peer[@]}")
printf '%-10s %10s   %s\n' tool 'median ms' 'runs (ms)'
printf '%-10s %10s   %s\n' ours "$o" "${ours[*]}"
printf '%-10s %10s   %s\n' 'rm -rf' "$p" "${peer[*]}"
python3 -c "import sys; o, p = int(sys.argv[1]), int(sys.argv[2]); print(f'ours / rm -rf: {o / max(p, 1):.2f}')" "$o" "$p"
echo "load average: $load_before at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; $(nproc) processors"
