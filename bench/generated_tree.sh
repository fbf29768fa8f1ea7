# Sourced by the bench scripts that time work on a tree made by `analysis_bench generate`.
#   bench_parse_arguments "$@"   reads --files N --directories M --runs R --tree DIR --build DIR
#                                and sets files, directories, runs, tree, build and bench
#   bench_install_missing TOOL...  installs the Debian packages of the tools not on PATH (apt-get)
#   bench_prepare_tree           makes a temporary work folder (removed on exit) as workdir and
#                                generates the tree there unless --tree named an existing folder

bench_parse_arguments() {
  files=200000
  directories=20000
  runs=7
  tree=""
  build="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build"
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --files) files="$2"; shift 2 ;;
      --directories) directories="$2"; shift 2 ;;
      --runs) runs="$2"; shift 2 ;;
      --tree) tree="$2"; shift 2 ;;
      --build) build="$2"; shift 2 ;;
      *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
  done
  bench="$build/bench/analysis_bench"
  if [[ ! -x "$bench" ]]; then
    echo "build the project first ($bench is missing)" >&2
    exit 1
  fi
}

bench_prepare_tree() {
  workdir="$(mktemp -d)"
  trap 'rm -rf "$workdir"' EXIT
  if [[ -z "$tree" ]]; then
    tree="$workdir/tree"
  fi
  tree="$(realpath -m "$tree")"
  if [[ ! -d "$tree" ]]; then
    echo "generating $files files in $directories directories in $tree"
    "$bench" generate "$tree" --files "$files" --directories "$directories"
  fi
}

bench_install_missing() {
  local missing=()
  for tool in "$@"; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "installing ${missing[*]}"
    local sudo_if_needed=()
    [[ "$(id -u)" -ne 0 ]] && sudo_if_needed=(sudo)
    "${sudo_if_needed[@]}" apt-get install -y "${missing[@]}" > /dev/null
  fi
}
