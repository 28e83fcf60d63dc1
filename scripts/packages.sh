# Sourced by the project's scripts. need_packages WHO PKG... installs the
# Debian packages named that are not installed yet (apt-get, through sudo
# when not root) and says so once, as "WHO: installing ...".
need_packages() {
  local who="$1" pkg sudo=""
  shift
  local need=()
  for pkg in "$@"; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
  [ ${#need[@]} -gt 0 ] || return 0
  echo "$who: installing ${need[*]}"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
}
