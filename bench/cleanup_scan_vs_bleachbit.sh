#!/usr/bin/env bash
# Times our clean-up scan of a cache tree under a sandbox profile beside `bleachbit --preview` of the
# same cache folders (warm cache, several runs) and prints both medians and the ratio.
#
#   bench/cleanup_scan_vs_bleachbit.sh [--files N] [--directories M] [--runs R] [--build DIR] [--solid-state]
#
# The generated tree of analysis_bench (default 200,000 files in 20,000 directories) is dealt out,
# top-level folder by top-level folder, over eight cache folders of a sandbox profile: the Chrome and
# Edge caches, Chrome's code cache, a Firefox cache2, and the npm, pip, Yarn and Go build caches.
# The profile's local application data is AppData\.cache, so those eight folders are catalogue
# rule roots for us, and with HOME=<profile>/AppData they lie below ~/.cache, which bleachbit's
# system.cache cleaner previews. Our side is
# `cleanup_scan_bench scan`: one process per run that maps C: onto the sandbox drive and runs the
# standard scan the command scan_cleanup_candidates runs (every catalogue rule). The drive's device
# class is the host's (a disk that reports itself rotational gets one measuring worker, as the
# scan gives it); --solid-state marks the drive as having no seek penalty. Our line states the
# class and the workers. bleachbit is installed with apt-get when missing.
set -euo pipefail

source "$(dirname "$0")/generated_tree.sh"
source "$(dirname "$0")/peer_tools.sh"
device=()
arguments=()
for argument in "$@"; do
  if [[ "$argument" == --solid-state ]]; then device=(--solid-state); else arguments+=("$argument"); fi
done
bench_parse_arguments "${arguments[@]}"
if [[ -n "$tree" ]]; then
  echo "--tree is not taken here: the tree is dealt out over the cache folders" >&2
  exit 2
fi
ours_tool="$build/bench/cleanup_scan_bench"
[[ -x "$ours_tool" ]] || { echo "build the project first ($ours_tool is missing)" >&2; exit 1; }

bench_install_missing bleachbit

bench_prepare_tree

drive="$workdir/drive"
profile="$drive/Users/bench"
peer_home="$profile/AppData"
cache="$peer_home/.cache"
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
mkdir -p "$profile/AppData/Roaming"
i=0
for entry in "$tree"/*; do
  mv "$entry" "$cache/${roots[$((i % ${#roots[@]}))]}/"
  i=$((i + 1))
done

mkdir -p "$workdir/tmp"
# TMPDIR is the host's temporary folder; TEMP and TMP are the profile's, in Windows form.
export TMPDIR="$workdir/tmp" USERPROFILE='C:\Users\bench' LOCALAPPDATA='C:\Users\bench\AppData\.cache' APPDATA='C:\Users\bench\AppData\Roaming'
export TEMP='C:\Users\bench\AppData\Local\Temp' TMP='C:\Users\bench\AppData\Local\Temp' SystemDrive='C:' SystemRoot='C:\Windows'
export ProgramData='C:\ProgramData' ProgramFiles='C:\Program Files'

echo "cache folders: ${#roots[@]}, $(find "$cache" -type f | wc -l) files, $(find "$cache" -type d | wc -l) directories"
echo "ours:      $("$ours_tool" scan "$drive" "${device[@]}")"
echo "bleachbit: $(HOME="$peer_home" bleachbit --preview system.cache 2> /dev/null | grep -E '^(Disk space|Files to be)' | paste -sd ' ')"
echo "processors: $(nproc)"

peer() { HOME="$peer_home" bleachbit --preview system.cache; }
ours=$(median_ms "$ours_tool" scan "$drive" "${device[@]}")
theirs=$(median_ms peer)
printf '%-20s %10s\n' tool 'median ms'
printf '%-20s %10s\n' ours "$ours"
printf '%-20s %10s\n' 'bleachbit --preview' "$theirs"
python3 -c "import sys; o, p = int(sys.argv[1]), int(sys.argv[2]); print(f'ours / bleachbit: {o / max(p, 1):.3f} (aim: at most 0.25)')" "$ours" "$theirs"
