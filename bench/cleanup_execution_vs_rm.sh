#!/usr/bin/env bash
# Times our deletions beside `rm -rf` of the same files: each run gets a fresh copy of the tree
# (not timed) synced to disk, ours and rm take turns run by run, and the medians and the ratio are
# printed with the load average, once per mode and size.
#
#   bench/cleanup_execution_vs_rm.sh [--mode M[,M...]] [--files N[,N...]] [--runs R] [--build DIR]
#
# Modes (our side is `deletion_bench <mode>`, one process per run, on an emulated machine whose
# C: is the copy; every safety check made; its own figure is the deletion's elapsed time):
#   clean          a clean-up execution empties C:\cache, a cache of N small files a few folders
#                  deep (the default)
#   whole-root     a rule removes C:\cache, the same tree, as a whole root (the package caches)
#   rule           a custom rule matching "*.tmp" deletes N files of 100 bytes side by side, one
#                  by one, each opened, checked, staged and journaled
#   temp           the rule of the user's temporary folder over the same folder (files 10 days old)
#   copies         duplicate deletion of N copies of 100 bytes, each paired with a copy kept elsewhere
#   folder-copies  duplicate deletion of a folder of N files of 100 bytes whose twin is kept
# The other side is `rm -rf` of C:\cache's folder on the host. --flat is kept as --mode rule.
# `deletion_bench` calls the core's deletions in a process of its own: without the application's
# process set-up (its allocator settings among them) and apart from its command path. What users
# run, the executable's own commands on a sandbox machine, is timed by bench/deletion_vs_rm.mjs.
set -euo pipefail

sizes=50000
runs=3
modes=clean
build="$(cd "$(dirname "$0")/.." && pwd)/build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) sizes="$2"; shift 2 ;;
    --mode) modes="$2"; shift 2 ;;
    --flat) modes=rule; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench="$build/bench/deletion_bench"
[[ -x "$bench" ]] || { echo "build the project first ($bench is missing)" >&2; exit 1; }

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
fresh_copy() {
  rm -rf "$workdir/run"
  cp -a "$workdir/template" "$workdir/run"
  sync -f "$workdir/run" 2> /dev/null || sync
}
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

for mode in ${modes//,/ }; do
  case "$mode" in
    clean | whole-root) generate=(generate) ;;
    rule) generate=(generate-flat) ;;
    temp) generate=(generate-flat --old) ;;
    copies) generate=(generate-copies) ;;
    folder-copies) generate=(generate-folder-copies) ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
  esac
  for files in ${sizes//,/ }; do
    rm -rf "$workdir/template"
    "$bench" "${generate[0]}" "$workdir/template" --files "$files" "${generate[@]:1}"
    echo "== $mode: $(find "$workdir/template/cache" -type f | wc -l) files, $(find "$workdir/template/cache" -type d | wc -l) directories"
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    ours=() peer=()
    for ((i = 0; i < runs; i++)); do
      fresh_copy
      "$bench" "$mode" "$workdir/run" > "$workdir/ours.out" || { cat "$workdir/ours.out" >&2; echo "ours failed" >&2; exit 1; }
      ours+=("$(sed -n 's/.*elapsed_ms=\([0-9]*\).*/\1/p' "$workdir/ours.out")")
      [[ -z "$(find "$workdir/run/cache" -type f 2> /dev/null | head -1)" ]] || { echo "ours left files behind" >&2; exit 1; }
      fresh_copy
      peer+=("$(time_ms rm -rf "$workdir/run/cache")")
    done
    o=$(median "${ours[@]}")
    p=$(median "${peer[@]}")
    printf '%-10s %10s   %s\n' tool 'median ms' 'runs (ms)'
    printf '%-10s %10s   %s\n' ours "$o" "${ours[*]}"
    printf '%-10s %10s   %s\n' 'rm -rf' "$p" "${peer[*]}"
    python3 -c "import sys; o, p, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); print(f'ours / rm -rf: {o / max(p, 1):.2f}   ours per file: {o * 1000 / n:.0f} us')" "$o" "$p" "$files"
    echo "load average: $load_before at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; $(nproc) processors"
  done
done
