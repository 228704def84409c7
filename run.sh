#!/usr/bin/env bash
# One entry point for newcomers and CI.
#   ./run.sh demo [args]   install what is missing, build, run the main job (the demo without args)
#   ./run.sh test          install what is missing, build, run every test through CTest, the install
#                          and package check, the unit tests again under the sanitizers, and each
#                          fuzz target for IIFACE_FUZZ_SECONDS seconds (default 120)
#   ./run.sh build [preset]   install and build only (presets: debug, release, asan, tsan)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

# git: the watch test drives it (a clone, checkouts, a garbage collection) in a watched directory.
# libfuse3-dev and fuse3: iiface mount and its tests; bindfs: the mount benchmark's peer.
# dpkg-dev and file: cpack -G DEB finds the packages' dependencies with dpkg-shlibdeps.
packages=(cmake g++ pkg-config ninja-build libcurl4-openssl-dev libpugixml-dev libinih-dev
          libcpp-httplib-dev libsqlite3-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev git dpkg-dev file libfuse3-dev fuse3 bindfs time)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: missing Debian packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  echo "run.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || true
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}

# postgresql-15, libpq-dev, haproxy: the server's PostgreSQL store; its tests start a throwaway
# cluster (as the user nobody when run as root) and several servers behind haproxy.
packages+=(postgresql-15 libpq-dev haproxy)

cmd=${1:-demo}
shift || true
case "$cmd" in
  build)
    install_missing
    build "${1:-debug}"
    ;;
  test)
    install_missing
    build debug
    ctest --preset debug -j "$(nproc)" "$@"
    # The install under a prefix and the Debian packages, each used by the example file server stub.
    tests/install/install_check.sh build/install
    # The fast tests again under the address/undefined and the thread sanitizer.
    for preset in asan tsan; do
      build "$preset"
      ctest --preset "$preset" -j "$(nproc)" -L unit
    done
    # Coverage-guided runs of the fuzz targets (clang's libFuzzer), IIFACE_FUZZ_SECONDS each
    # (default 120; tests/fuzz/CMakeLists.txt), side by side.
    cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
          -DIIFACE_FUZZ_SECONDS="${IIFACE_FUZZ_SECONDS:-120}" >/dev/null
    cmake --build build/fuzz
    ctest --test-dir build/fuzz -j "$(nproc)" --output-on-failure
    ;;
  demo)
    install_missing
    cmake --preset release >/dev/null
    if ! log=$(cmake --build --preset release -j "$(nproc)" --target iiface 2>&1); then
      echo "$log" | tail -n 40 >&2
      echo "run.sh: the build failed (above)" >&2
      exit 1
    fi
    exec build/release/tools/iiface/iiface "$@"
    ;;
  *)
    echo "usage: ./run.sh demo|test|build [preset]" >&2
    exit 2
    ;;
esac
