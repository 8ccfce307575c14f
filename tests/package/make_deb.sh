# Sourced by the package tests: make_deb CPACK BUILD_DIR FOLDER builds the
# Debian package of BUILD_DIR with CPack under FOLDER and sets deb to its
# path; on failure it shows CPack's log and exits the test with status 1.
make_deb() {
  local cpack=$1 build=$2 folder=$3
  if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$folder/cpack" \
    >"$folder/cpack.log" 2>&1; then
    cat "$folder/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
  fi
  deb=$(find "$folder/cpack" -maxdepth 1 -name 'hopscope_*.deb' | head -n 1)
  [ -n "$deb" ] || { echo "FAIL: cpack made no package" >&2; exit 1; }
}
