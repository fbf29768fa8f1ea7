#!/usr/bin/env bash
# Counts the system calls of one run of each job with `strace -c -f` and prints them per file
# (per entry for the project scan: files and folders), a figure that the load of a shared machine
# does not move the way wall times move.
#
#   bench/syscalls_per_file.sh [--build DIR] [--large-tree DIR] [--analysis-tree DIR]
#                              [--corpus DIR] [--projects DIR] [--deletion-files N]
#
# Each tree is one the other benches make (analysis_bench generate, duplicate_bench generate,
# project_artifacts_bench generate); a job whose tree is not given is left out. The clean-up
# execution empties a fresh deletion_bench tree of --deletion-files files (default 10,000).
# The per-call tables are kept in a temporary folder whose name is printed.
set -euo pipefail
build="$(cd "$(dirname "$0")/.." && pwd)/build"
large="" analysis="" corpus="" projects="" deletion_files=10000
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --large-tree) large="$2"; shift 2 ;;
    --analysis-tree) analysis="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --projects) projects="$2"; shift 2 ;;
    --deletion-files) deletion_files="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
command -v strace > /dev/null || { echo "strace is needed" >&2; exit 1; }
out="$(mktemp -d)"
echo "per-call tables in $out"
calls() { strace -f -c -o "$out/$1.txt" "${@:2}" > /dev/null 2> "$out/$1.err"; awk '$NF == "total" { print $4 }' "$out/$1.txt"; }
row() {
  local name=$1 count=$2; shift 2
  local total; total=$(calls "$name" "$@")
  python3 -c "import sys; c, n = int(sys.argv[1]), int(sys.argv[2]); print(f'{sys.argv[3]:<22} {c:>10} calls {n:>8} files {c / max(n, 1):>7.2f} per file')" "$total" "$count" "$name"
}
files_in() { find "$1" -type f | wc -l; }
[[ -n "$large" ]] && row large-files "$(files_in "$large")" "$build/bench/analysis_bench" find-large "$large"
[[ -n "$analysis" ]] && row disk-analysis "$(files_in "$analysis")" "$build/bench/analysis_bench" analyze "$analysis"
[[ -n "$corpus" ]] && row duplicates "$(files_in "$corpus")" "$build/bench/duplicate_bench" scan "$corpus"
[[ -n "$projects" ]] && row project-artefacts "$(( $(files_in "$projects") + $(find "$projects" -type d | wc -l) ))" \
  "$build/bench/project_artifacts_bench" scan "$projects"
"$build/bench/deletion_bench" generate "$out/deletion" --files "$deletion_files" > /dev/null
row clean-up-execution "$(files_in "$out/deletion/cache")" "$build/bench/deletion_bench" clean "$out/deletion"
