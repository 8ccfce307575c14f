# Shared by the set-up scripts: run as root (through sudo when needed) and
# install Debian packages only when they are missing.  apt and dpkg write to
# standard error: standard output is the tool's report alone.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  as_root apt-get update -qq >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

# dpkg-shlibdeps (dpkg-dev) and file let `cpack -G DEB` compute the package's
# library dependencies from the binary.
build_packages=(g++ cmake make libgtest-dev dpkg-dev file)
