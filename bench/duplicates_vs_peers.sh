#!/usr/bin/env bash
# Times our duplicate-file scan of a generated corpus beside jdupes, rdfind, fdupes and rmlint
# (warm cache, runs taking turns), prints each tool's median and our ratio to each, and checks that
# our duplicate sets equal jdupes' sets.
#
#   bench/duplicates_vs_peers.sh [--files N] [--bytes B] [--runs R] [--corpus DIR] [--build DIR] [--layout]
#
# The corpus (default 30,000 files, about 1.4 GB) is made by `duplicate_bench generate` and kept
# between calls when --corpus names a folder; otherwise it lives in a temporary folder removed at
# the end. Our side is `duplicate_bench scan`: one process per run that maps an emulated drive
# onto the corpus and runs the engine's stages from the roots to the duplicate sets, with no hash
# cache. Sets are compared by file identity, so that the rules match: empty files ignored, hard
# links counted once, links not followed. The peers and hyperfine are installed when missing.
set -euo pipefail

files=30000
bytes=1400000000
runs=5
corpus=""
layout=""
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) files="$2"; shift 2 ;;
    --bytes) bytes="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --layout) layout="--layout"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench="$build/bench/duplicate_bench"
if [[ ! -x "$bench" ]]; then
  echo "build the project first ($bench is missing)" >&2
  exit 1
fi

source "$here/peer_tools.sh"
bench_install_missing jdupes rdfind fdupes rmlint

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
[[ -z "$corpus" ]] && corpus="$workdir/corpus"
corpus="$(realpath -m "$corpus")"
if [[ ! -d "$corpus" ]]; then
  echo "generating $files files, about $bytes bytes, in $corpus"
  "$bench" generate "$corpus" --files "$files" --bytes "$bytes"
fi
echo "corpus: $(find "$corpus" -type f | wc -l) files, $(du -s --block-size=1 --apparent-size "$corpus" | cut -f1) bytes, $(du -s --block-size=1 "$corpus" | cut -f1) on disk"
echo "processors: $(nproc)"

# The sets, each a line of tab-separated paths; jdupes separates sets by a blank line.
"$bench" scan "$corpus" $layout > "$workdir/ours.txt" 2> "$workdir/ours.log" || { cat "$workdir/ours.log" >&2; exit 1; }
echo "ours: $(cat "$workdir/ours.log")"
jdupes -r -q "$corpus" > "$workdir/jdupes.txt"
python3 - "$corpus" "$workdir/ours.txt" "$workdir/jdupes.txt" <<'PY'
import os, sys
corpus, ours_file, peer_file = sys.argv[1:4]

def sets(path, relative):
    groups, current = [], []
    for line in open(path, encoding="utf-8", errors="surrogateescape").read().split("\n") + [""]:
        if line == "":
            if current:
                groups.append(current)
            current = []
        else:
            current.append(os.path.join(corpus, line) if relative else line)
    identities = set()
    for group in groups:
        ids = frozenset((os.stat(p).st_dev, os.stat(p).st_ino) for p in group)
        if len(ids) >= 2:  # hard links once
            identities.add(ids)
    return identities

ours, peer = sets(ours_file, True), sets(peer_file, False)
files = sum(len(s) for s in ours)
if ours == peer:
    print(f"sets: ours equal jdupes' ({len(ours)} sets, {files} files)")
else:
    print(f"sets DIFFER: ours {len(ours)}, jdupes {len(peer)}; only ours {len(ours - peer)}, only jdupes {len(peer - ours)}")
    sys.exit(1)
PY

cd "$workdir"  # rdfind and rmlint write their result files into the current folder
# Ours and the peers take turns run by run (bench/alternate_runs.py): medians, ratios and the load.
python3 "$here/alternate_runs.py" --runs "$runs" \
  "ours=$bench scan $corpus $layout" \
  "jdupes -r=jdupes -r -q $corpus" \
  "rdfind -dryrun true=rdfind -dryrun true $corpus" \
  "fdupes -r=fdupes -r -q $corpus" \
  "rmlint=rmlint $corpus"
