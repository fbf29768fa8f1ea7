#!/usr/bin/env bash
# Times our clean-up scan of a cache tree under a sandbox profile beside `bleachbit --preview` of the
# same cache folders (warm cache, several runs) and prints both medians and the ratio.
#
#   bench/cleanup_scan_vs_bleachbit.sh [--files N] [--directories M] [--runs R] [--build DIR]
#
# The generated tree of analysis_bench (default 200,000 files in 20,000 directories) is dealt out,
# top-level folder by top-level folder, over eight cache folders of a profile HOME: the Chrome and
# Edge caches, Chrome's code cache, a Firefox cache2, and the npm, pip, Yarn and Go build caches.
# The profile's local application data is HOME/.cache, so those eight folders are catalogue rule
# roots for us and lie below ~/.cache, which bleachbit's system.cache cleaner previews. Our side is
# `cleanup_scan_bench scan`: one process per run that maps C: onto the sandbox drive and runs the
# standard scan the command scan_cleanup_candidates runs (every catalogue rule). bleachbit and
# hyperfine are installed with apt-get when missing.
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
bench_parse_arguments "$@"
if [[ -n "$tree" ]]; then
  echo "--tree is not taken here: the tree is dealt out over the cache folders" >&2
  exit 2
fi
ours_tool="$build/bench/cleanup_scan_bench"
[[ -x "$ours_tool" ]] || { echo "build the project first ($ours_tool is missing)" >&2; exit 1; }

bench_install_missing bleachbit hyperfine

bench_prepare_tree

drive="$workdir/drive"
home="$drive/Users/bench"
cache="$home/.cache"
roots=(
  "Google/Chrome/User Data/Default/Cache"
  "Google/Chrome/User Data/Default/Code Cache"
  "Microsoft/Edge/User Data/Default/Cache"
  "Mozilla/Firefox/Profiles/bench.default/cache2"
  "npm-cache"
  "pip/Cache"
  "Yarn/Cache"
  "go-build"
)
for root in "${roots[@]}"; do mkdir -p "$cache/$root"; done
mkdir -p "$home/.config"
i=0
for entry in "$tree"/*; do
  mv "$entry" "$cache/${roots[$((i % ${#roots[@]}))]}/"
  i=$((i + 1))
done

export HOME="$home" USERPROFILE='C:\Users\bench' LOCALAPPDATA='C:\Users\bench\.cache' APPDATA='C:\Users\bench\.config'
export TEMP='C:\Users\bench\AppData\Local\Temp' TMP='C:\Users\bench\AppData\Local\Temp' SystemDrive='C:' SystemRoot='C:\Windows'
export ProgramData='C:\ProgramData' ProgramFiles='C:\Program Files'

echo "cache folders: ${#roots[@]}, $(find "$cache" -type f | wc -l) files, $(find "$cache" -type d | wc -l) directories"
echo "ours:      $("$ours_tool" scan "$drive")"
echo "bleachbit: $(bleachbit --preview system.cache 2> /dev/null | grep -c "^$cache/" || true) files listed below ~/.cache"
echo "processors: $(nproc)"

hyperfine --shell=none --warmup 1 --runs "$runs" --export-json "$workdir/times.json" \
  --command-name ours "$ours_tool scan $drive" \
  --command-name "bleachbit --preview" "bleachbit --preview system.cache" > /dev/null 2> "$workdir/hyperfine.log" \
  || { cat "$workdir/hyperfine.log" >&2; exit 1; }

python3 - "$workdir/times.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
ours = results["ours"]
peer = results["bleachbit --preview"]
print(f"{'tool':<20} {'median wall':>12}")
print(f"{'ours':<20} {ours * 1000:>9.0f} ms")
print(f"{'bleachbit --preview':<20} {peer * 1000:>9.0f} ms")
print(f"ours / bleachbit: {ours / peer:.3f} (aim: at most 0.25)")
PY
