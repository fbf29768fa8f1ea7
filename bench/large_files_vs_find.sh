#!/usr/bin/env bash
# Times our large-file finder on the generated tree of analysis_bench beside
# `find -size +50M` piped to `sort` (warm cache, several runs) and prints both medians and the ratio.
#
#   bench/large_files_vs_find.sh [--files N] [--directories M] [--runs R] [--tree DIR] [--build DIR]
#
# --tree naming an existing folder times that folder as it is: `--tree /usr` is the real system
# folder comparison (C: is mapped onto the folder's parent, so /usr is C:\usr).
# Our side is `analysis_bench find-large`: one process per run that maps an emulated drive onto the
# tree's parent folder and runs the query the command find_large_files runs (refresh, empty cache).
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
bench_parse_arguments "$@"

bench_prepare_tree

echo "tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type d | wc -l) directories"
echo "ours: $("$bench" find-large "$tree" | head -1)"
echo "find: $(find "$tree" -type f -size +50M | wc -l) files above 50 MiB"

# Ours and find take turns run by run (bench/alternate_runs.py): medians, ratio and the load.
python3 "$(dirname "$0")/alternate_runs.py" --runs "$runs" \
  "ours=$bench find-large $tree" \
  "find -size +50M | sort=find $tree -type f -size +50M -printf '%s %p\\n' | sort -rn"
