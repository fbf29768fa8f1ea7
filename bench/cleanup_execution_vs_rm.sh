#!/usr/bin/env bash
# Times a clean-up execution beside `rm -rf` of the same folder: each run gets a fresh copy of the
# tree (not timed), ours and rm take turns run by run, and the medians and the ratio are printed
# with the load average, once per size.
#
#   bench/cleanup_execution_vs_rm.sh [--files N[,N...]] [--flat] [--runs R] [--build DIR]
#
# By default our side is `deletion_bench clean`: one process per run that maps C: of an emulated
# machine onto the copy and runs the engine of a clean-up execution that empties C:\cache, a
# cache of 50,000 files a few folders deep (every safety check made). With --flat the folder
# holds N files of 100 bytes side by side and our side is `deletion_bench rule`, a rule matching
# "*.tmp" that deletes them one by one as a custom rule does (e.g. --flat --files 1000,5000,20000).
set -euo pipefail

sizes=50000
runs=5
flat=false
build="$(cd "$(dirname "$0")/.." && pwd)/build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) sizes="$2"; shift 2 ;;
    --flat) flat=true; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench="$build/bench/deletion_bench"
[[ -x "$bench" ]] || { echo "build the project first ($bench is missing)" >&2; exit 1; }
if $flat; then generate=generate-flat ours_mode=rule; else generate=generate ours_mode=clean; fi

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
fresh_copy() { rm -rf "$workdir/run"; cp -a "$workdir/template" "$workdir/run"; sync -f "$workdir/run" 2> /dev/null || true; }
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

for files in ${sizes//,/ }; do
  rm -rf "$workdir/template"
  "$bench" "$generate" "$workdir/template" --files "$files"
  echo "tree: $(find "$workdir/template" -type f | wc -l) files, $(find "$workdir/template" -type d | wc -l) directories"
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  ours=() peer=()
  for ((i = 0; i < runs; i++)); do
    fresh_copy
    ours+=("$(time_ms "$bench" "$ours_mode" "$workdir/run")")
    [[ -z "$(find "$workdir/run/cache" -type f 2> /dev/null | head -1)" ]] || { echo "ours left files behind" >&2; exit 1; }
    fresh_copy
    peer+=("$(time_ms rm -rf "$workdir/run/cache")")
  done
  o=$(median "${ours[@]}")
  p=$(median "${peer[@]}")
  printf '%-10s %10s   %s\n' tool 'median ms' 'runs (ms)'
  printf '%-10s %10s   %s\n' ours "$o" "${ours[*]}"
  printf '%-10s %10s   %s\n' 'rm -rf' "$p" "${peer[*]}"
  python3 -c "import sys; o, p = int(sys.argv[1]), int(sys.argv[2]); print(f'ours / rm -rf: {o / max(p, 1):.2f}')" "$o" "$p"
  echo "load average: $load_before at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; $(nproc) processors"
done
