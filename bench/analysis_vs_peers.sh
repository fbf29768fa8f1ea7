#!/usr/bin/env bash
# Times our disk analysis of a generated tree beside du, gdu and ncdu (warm cache, several runs)
# and prints each tool's median wall time and our ratio to each.
#
#   bench/analysis_vs_peers.sh [--files N] [--directories M] [--runs R] [--tree DIR] [--build DIR]
#
# The tree (default 200,000 files in 20,000 directories) is made by `analysis_bench generate`
# and kept between calls when --tree names a folder; otherwise it lives in a temporary folder
# that is removed at the end. Our side is `analysis_bench analyze`: one process per run that maps
# an emulated drive onto the tree's parent folder and runs the analysis the command analyze_path
# runs, with an empty cache. The peers and hyperfine are installed with apt-get when missing.
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
bench_parse_arguments "$@"

bench_install_missing gdu ncdu hyperfine

bench_prepare_tree

echo "tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type d | wc -l) directories, $(du -s --block-size=1 "$tree" | cut -f1) bytes on disk"
echo "ours: $("$bench" analyze "$tree")"
echo "processors: $(nproc)"

hyperfine --shell=none --warmup 2 --runs "$runs" --export-json "$workdir/times.json" \
  --command-name ours "$bench analyze $tree" \
  --command-name "du -s" "du -s $tree" \
  --command-name "gdu" "gdu --non-interactive --no-progress --summarize $tree" \
  --command-name "ncdu -o" "ncdu -o /dev/null $tree" > /dev/null 2> "$workdir/hyperfine.log" \
  || { cat "$workdir/hyperfine.log" >&2; exit 1; }

python3 - "$workdir/times.json" <<'EOF'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
ours = results.pop("ours")
print(f"{'tool':<10} {'median wall':>12} {'ours / tool':>12}")
print(f"{'ours':<10} {ours * 1000:>9.0f} ms {'':>12}")
for name, median in results.items():
    print(f"{name:<10} {median * 1000:>9.0f} ms {ours / median:>12.2f}")
fastest = min(results, key=results.get)
print(f"fastest peer: {fastest}; ours takes {ours / results[fastest]:.2f} of its time")
EOF
