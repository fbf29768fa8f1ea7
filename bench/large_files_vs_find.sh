#!/usr/bin/env bash
# Times our large-file finder on the generated tree of analysis_bench beside
# `find -size +50M` piped to `sort` (warm cache, several runs) and prints both medians and the ratio.
#
#   bench/large_files_vs_find.sh [--files N] [--directories M] [--runs R] [--tree DIR] [--build DIR]
#
# Our side is `analysis_bench find-large`: one process per run that maps an emulated drive onto the
# tree's parent folder and runs the query the command find_large_files runs (refresh, empty cache).
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
bench_parse_arguments "$@"

bench_prepare_tree

echo "tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type d | wc -l) directories"
echo "ours: $("$bench" find-large "$tree" | head -1)"
echo "find: $(find "$tree" -type f -size +50M | wc -l) files above 50 MiB"

find_sorted() { find "$1" -type f -size +50M -printf '%s %p\n' | sort -rn; }

ours=$(median_ms "$bench" find-large "$tree")
peer=$(median_ms find_sorted "$tree")
echo "processors: $(nproc)"
printf '%-22s %10s\n' tool 'median ms'
printf '%-22s %10s\n' ours "$ours"
printf '%-22s %10s\n' 'find -size +50M | sort' "$peer"
python3 -c "import sys; o, p = int(sys.argv[1]), int(sys.argv[2]); print(f'ours / find: {o / max(p, 1):.2f}')" "$ours" "$peer"
