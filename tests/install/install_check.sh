#!/usr/bin/env bash
# The project as a user gets it: installed under a prefix, and as Debian packages.
#   tests/install/install_check.sh [BUILD_DIR]        (default build/install; ./run.sh test runs it)
#
# 1. A release build of what is installed (library, host layer, iiface, iiface-server; no tests),
#    configured for the prefix /usr as the packages need it.
# 2. `cmake --install --prefix` into a temporary prefix: the files are there, the library has its
#    SONAME, no installed file names the source or build tree, the programs run with a clean
#    environment. The example stub (examples/file_server_stub, copied out of the tree) is built against
#    the prefix once by find_package and once by pkg-config, and both run against the installed
#    iiface-server.
# 3. `cpack -G DEB`. As root with dpkg: the four packages are installed with dpkg -i (which refuses
#    them when a dependency is not met), the programs run, the stub is built against the installed
#    packages both ways and run against the installed server, and the packages are removed with
#    dpkg -r and --purge, leaving nothing behind. Without root or dpkg this part is skipped, saying so.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/install}
mkdir -p "$build"
build=$(cd "$build" && pwd)
run_stub=$here/tests/install/run_stub.sh
packages=(iiface iiface-server libindex-iface-dev libindex-iface0)  # dependents first

say() { echo "install_check: $*"; }
die() {
  echo "install_check: FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/iiface-install.XXXXXX")
installed_packages=0
finish() {
  local status=$?
  if [ "$installed_packages" -eq 1 ]; then
    say "removing the packages after a failure"
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# The programs run as a user runs them: no library path, no configuration of this shell.
clean_env=(env -i "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$work/home" "TMPDIR=${TMPDIR:-/tmp}")
mkdir -p "$work/home"

# A program answers --version when its --help offers it, --help otherwise; either must exit 0.
check_runs() {
  local program=$1 help
  help=$("${clean_env[@]}" "$program" --help) || die "$program --help exited with $?"
  if grep -q -- '--version' <<<"$help"; then
    "${clean_env[@]}" "$program" --version >/dev/null || die "$program --version exited with $?"
    say "$program --version: $("${clean_env[@]}" "$program" --version | head -n 1)"
  else
    say "$program --help: $(head -n 1 <<<"$help")"
  fi
}

# Builds the stub from a copy outside the tree into $2, once by find_package (CMake arguments $3...)
# and once by pkg-config (PKG_CONFIG_PATH $1, empty for the default search path).
build_stubs() {
  local pc_path=$1 out=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  cp -r "$here/examples/file_server_stub" "$out/src"
  cmake -S "$out/src" -B "$out/cmake" -G Ninja "$@" >"$out/cmake.log" 2>&1 || { cat "$out/cmake.log" >&2; die "configuring the stub"; }
  cmake --build "$out/cmake" >>"$out/cmake.log" 2>&1 || { cat "$out/cmake.log" >&2; die "building the stub by find_package"; }
  if grep -rqF -e "$here" -e "$build" "$out/cmake" --include=build.ninja --include=CMakeCache.txt; then
    die "the stub's find_package build reaches into the source or build tree"
  fi
  local flags
  flags=$(env -u PKG_CONFIG_PATH ${pc_path:+PKG_CONFIG_PATH=$pc_path} pkg-config --cflags --libs index_iface) ||
    die "pkg-config does not know index_iface"
  local libdir
  libdir=$(env -u PKG_CONFIG_PATH ${pc_path:+PKG_CONFIG_PATH=$pc_path} pkg-config --variable=libdir index_iface)
  case "$flags" in *"$here"* | *"$build"*) die "pkg-config flags name the source or build tree: $flags" ;; esac
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++17 -o "$out/file_server_stub_pc" "$out/src/file_server_stub.cpp" $flags -Wl,-rpath,"$libdir" ||
    die "building the stub by pkg-config ($flags)"
  say "stub built by find_package ($(grep -o 'index_iface_DIR:PATH=.*' "$out/cmake/CMakeCache.txt" | cut -d= -f2)) and by pkg-config ($flags)"
}

# 1. The build.
say "building in $build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DIIFACE_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; die "configuring"; }
if ! cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  die "building"
fi

# 2. An installed prefix.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; die "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name libindex_iface.so.0 -print -quit)")
[ "$libdir" != . ] || die "no libindex_iface.so.0 under $prefix"
for f in "$prefix/include/index_iface/index_iface.h" "$libdir/libindex_iface.so.0" "$libdir/libiiface_host.so.0" \
  "$libdir/libindex_iface.so" "$libdir/cmake/index_iface/index_iface-config.cmake" \
  "$libdir/cmake/index_iface/index_iface-config-version.cmake" "$libdir/pkgconfig/index_iface.pc" \
  "$prefix/bin/iiface" "$prefix/bin/iiface-server"; do
  [ -e "$f" ] || die "cmake --install did not install $f"
done
readelf -d "$libdir/libindex_iface.so.0" | grep -q 'SONAME.*\[libindex_iface\.so\.0\]' || die "libindex_iface.so.0 has another SONAME"
readelf -d "$libdir/libiiface_host.so.0" | grep -q 'SONAME.*\[libiiface_host\.so\.0\]' || die "libiiface_host.so.0 has another SONAME"
while IFS= read -r -d '' f; do
  if readelf -h "$f" >/dev/null 2>&1; then
    if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF -e "$here" -e "$build"; then
      die "$f keeps a search path into the build tree: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
    fi
  elif grep -qF -e "$here" -e "$build" "$f"; then
    die "$f names the source or build tree"
  fi
done < <(find "$prefix" -type f -print0)
grep -q "^prefix=$prefix\$" "$libdir/pkgconfig/index_iface.pc" || die "index_iface.pc does not name the prefix $prefix"
check_runs "$prefix/bin/iiface"
check_runs "$prefix/bin/iiface-server"
build_stubs "$libdir/pkgconfig" "$work/stub-prefix" -DCMAKE_PREFIX_PATH="$prefix"
grep -q "index_iface_DIR:PATH=$libdir/cmake/index_iface\$" "$work/stub-prefix/cmake/CMakeCache.txt" ||
  die "find_package did not take the installed prefix"
"${clean_env[@]}" "$run_stub" "$prefix/bin/iiface-server" "$work/stub-prefix/cmake/file_server_stub" \
  "$work/stub-prefix/file_server_stub_pc" || die "the stub built against the prefix"
say "the prefix install serves a file server"

# 3. The Debian packages.
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; die "cpack -G DEB"; }
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$build/packages" -name "${p}_*.deb" -print -quit)
  [ -n "$deb" ] || die "cpack made no package $p"
  say "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends 2>/dev/null || true)"
  debs+=("$deb")
done
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  say "skipping the install of the packages: it needs root and dpkg"
  exit 0
fi

# dpkg waits for no lock: another package manager at work (an apt-get of a set-up) is waited for,
# and one run of this check at a time installs the packages.
dpkg_retry() {
  local n out
  for n in $(seq 1 300); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    grep -qi 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 1
  done
  echo "$out" >&2
  return 1
}
exec 9>/var/lock/iiface-install-check.lock
flock 9
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    say "purging $p left installed by an earlier run"
    dpkg_retry --purge "$p" >/dev/null
  fi
done
installed_packages=1
dpkg_retry -i "${debs[@]}" >/dev/null || die "dpkg -i ${debs[*]}"
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || die "$p is not installed"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
syslib=/usr/lib/$multiarch
ldconfig -p | grep -q 'libindex_iface\.so\.0 .*=> .*/libindex_iface\.so\.0$' || die "ldconfig does not know libindex_iface.so.0"
check_runs /usr/bin/iiface
check_runs /usr/bin/iiface-server
build_stubs "" "$work/stub-packages"
grep -q "index_iface_DIR:PATH=$syslib/cmake/index_iface\$" "$work/stub-packages/cmake/CMakeCache.txt" ||
  die "find_package did not take the installed package"
"${clean_env[@]}" "$run_stub" /usr/bin/iiface-server "$work/stub-packages/cmake/file_server_stub" \
  "$work/stub-packages/file_server_stub_pc" || die "the stub built against the installed packages"

dpkg_retry -r "${packages[@]}" >/dev/null || die "dpkg -r ${packages[*]}"
dpkg_retry --purge "${packages[@]}" >/dev/null || die "dpkg --purge ${packages[*]}"
installed_packages=0
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then die "$p is still installed"; fi
done
for f in /usr/bin/iiface /usr/bin/iiface-server /usr/include/index_iface "$syslib/libindex_iface.so.0" \
  "$syslib/libiiface_host.so.0" "$syslib/cmake/index_iface" "$syslib/pkgconfig/index_iface.pc"; do
  [ ! -e "$f" ] || die "$f is left after dpkg --purge"
done
say "the packages install, serve a file server and remove cleanly"
