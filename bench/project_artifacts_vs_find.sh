#!/usr/bin/env bash
# Times project discovery and measurement over a tree of generated projects beside
# `find -name node_modules -prune` + `du -s` on the same tree (warm cache), ours and the peers
# taking turns run by run, and prints the medians, the ratios and the load average. A second peer
# line prunes and sizes every artifact name the tree uses (node_modules, target, __pycache__),
# which is the work our scan does for these projects.
#
#   bench/project_artifacts_vs_find.sh [--projects N] [--runs R] [--tree DIR] [--build DIR] [--before DIR]
#
# --before names the build folder of an earlier version, whose scan takes its turn too.
#
# Our side is `project_artifacts_bench scan`: one process per run that maps an emulated drive onto
# the tree's parent folder and scans the tree as an explicit project root with the embedded
# catalogue (marker walk, drafts, measurement on up to 4 threads).
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
projects=1000
before=""
arguments=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --projects) projects="$2"; shift 2 ;;
    --before) before="$2"; shift 2 ;;
    *) arguments+=("$1"); shift ;;
  esac
done
bench_parse_arguments "${arguments[@]}"
ours_bench="$build/bench/project_artifacts_bench"
[[ -x "$ours_bench" ]] || { echo "build the project first ($ours_bench is missing)" >&2; exit 1; }

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
[[ -n "$tree" ]] || tree="$workdir/projects"
tree="$(realpath -m "$tree")"
if [[ ! -d "$tree" ]]; then
  echo "generating $projects projects in $tree"
  "$ours_bench" generate "$tree" --projects "$projects"
fi

echo "tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type d | wc -l) directories"
"$ours_bench" scan "$tree"

node_modules_du() { find "$1" -name node_modules -prune -print0 | du -s --files0-from=- | awk '{ s += $1 } END { print s }'; }
artifacts_du() {
  find "$1" \( -name node_modules -o -name target -o -name __pycache__ \) -prune -print0 | du -s --files0-from=- | awk '{ s += $1 } END { print s }'
}
echo "find+du node_modules: $(node_modules_du "$tree") KiB; all artifacts: $(artifacts_du "$tree") KiB"

echo "processors: $(nproc)"
# Ours, the earlier build and the peers take turns run by run (bench/alternate_runs.py, which runs
# each command through sh: the peers' pipelines are spelled out).
sum_kib="awk '{ s += \$1 } END { print s }'"
commands=("ours (discovery + measurement, all rules)=$ours_bench scan $tree")
if [[ -n "$before" ]]; then
  [[ -x "$before/bench/project_artifacts_bench" ]] || { echo "$before/bench/project_artifacts_bench is missing" >&2; exit 1; }
  commands+=("before ($before)=$before/bench/project_artifacts_bench scan $tree")
fi
commands+=("find -name node_modules -prune + du -s=find '$tree' -name node_modules -prune -print0 | du -s --files0-from=- | $sum_kib"
  "find (3 artifact names) -prune + du -s=find '$tree' \\( -name node_modules -o -name target -o -name __pycache__ \\) -prune -print0 | du -s --files0-from=- | $sum_kib")
python3 "$(dirname "$0")/alternate_runs.py" --runs "$runs" "${commands[@]}"
