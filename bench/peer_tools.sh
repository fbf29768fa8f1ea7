# Sourced by the peer comparison scripts.
#   bench_install_missing TOOL...   installs with apt-get the tools (Debian packages of the same
#                                   name) that are not on PATH yet

bench_install_missing() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing ${missing[*]}"
  local sudo_if_needed=()
  [[ "$(id -u)" -ne 0 ]] && sudo_if_needed=(sudo)
  "${sudo_if_needed[@]}" apt-get install -y "${missing[@]}" > /dev/null
}
