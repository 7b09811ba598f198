# Sourced by the set-up scripts: installs the Debian packages named that are
# not installed yet, and does nothing when all are.
#
#   debian_packages WHO PACKAGE...
#
# Debian's own Python makes venvs only with python3-venv (its ensurepip) and
# builds the module only with python3-dev (its headers). Another Python on
# the path (pyenv's, one built from source) carries both, and Debian's
# packages would not serve it: they are asked for only where python3 is a
# file of a Debian package, or where there is no python3 (they bring it).
debian_packages() {
  local who="$1"; shift
  local pkgs=("$@") py_real
  py_real="$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null || true)"
  if [ -z "$py_real" ] || dpkg-query -S "$py_real" >/dev/null 2>&1; then
    pkgs+=(python3-venv python3-dev)
  fi
  local missing=() p
  for p in "${pkgs[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == *"install ok installed"* ]] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    echo "$who: installing ${missing[*]}"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
