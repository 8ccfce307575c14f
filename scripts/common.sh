# Shared by the set-up scripts: run as root (through sudo when needed) and
# install Debian packages only when they are missing.  apt and dpkg write to
# standard error: standard output is the tool's report alone.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# How long an apt-get call waits for the package system's locks, which a
# fresh machine's unattended upgrades hold for a while after boot.
apt_lock_wait=${HOPSCOPE_APT_LOCK_WAIT:-300}

# apt-get with its output on standard error, waiting for the locks: dpkg's
# (which apt-get itself can wait for, silently) and the package lists' of
# `apt-get update` (which it cannot), saying once that it waits and for whom.
apt_get_waiting() {
  local log status waited=0 told=no
  log=$(mktemp)
  while :; do
    status=0
    as_root env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=0 "$@" \
      >&2 2>"$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$log" ||
      [ "$waited" -ge "$apt_lock_wait" ]; then
      cat "$log" >&2
      rm -f "$log"
      [ "$status" -ne 0 ] && [ "$told" = yes ] &&
        echo "set-up: apt's lock was still held after ${waited}s; giving up" >&2
      return "$status"
    fi
    if [ "$told" = no ]; then
      echo "set-up: waiting up to ${apt_lock_wait}s for apt's lock:" \
        "$(grep -m 1 '^E: Could not get lock' "$log" | sed 's/^E: Could not get lock //')" >&2
      told=yes
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  apt_get_waiting update -qq
  apt_get_waiting install -y -qq --no-install-recommends "${missing[@]}"
}

# dpkg-shlibdeps (dpkg-dev) and file let `cpack -G DEB` compute the package's
# library dependencies from the binary.
build_packages=(g++ cmake make libgtest-dev dpkg-dev file)
