#!/usr/bin/env bash
# Builds and runs kiv. Installs the Debian packages it needs when they are missing (as root, or
# through sudo), then configures and builds with CMake.
#
#   ./build.sh run          build and run kiv.get
#   ./build.sh test         build and run the whole test suite (g++, warnings as errors)
#   ./build.sh test-asan    the test suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang)
#   ./build.sh test-tsan    the test suite under ThreadSanitizer (clang)
#   ./build.sh fuzz [SECS]  each fuzz target for SECS seconds (default 60) on a copy of its corpus
#   ./build.sh bench        the benchmarks (release build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
          libutf8proc-dev zlib1g-dev ca-certificates)
test_packages=(libgtest-dev libgmock-dev)
clang_packages=(clang libclang-rt-14-dev)
bench_packages=(libbenchmark-dev)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >/dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# configure DIR [cmake args...]
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

run_tests() {
  local dir=$1
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" -j "$jobs" --output-on-failure --timeout 300
}

mode=${1:-}
case "$mode" in
  run)
    install_missing "${packages[@]}"
    configure build-release -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build "$root/build-release" -j "$jobs" --target kiv_get
    exec "$root/build-release/deployment/scripts/kiv.get"
    ;;
  test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON
    run_tests build
    ;;
  test-asan)
    install_missing "${packages[@]}" "${test_packages[@]}" "${clang_packages[@]}"
    configure build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKIV_WERROR=ON \
      -DKIV_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    ;;
  test-tsan)
    install_missing "${packages[@]}" "${test_packages[@]}" "${clang_packages[@]}"
    configure build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKIV_WERROR=ON \
      -DKIV_SANITIZE=thread
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan
    ;;
  fuzz)
    seconds=${2:-60}
    install_missing "${packages[@]}" "${test_packages[@]}" "${clang_packages[@]}"
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
    cmake --build "$root/build-fuzz" -j "$jobs"
    found=0
    while IFS= read -r target; do
      found=1
      name=$(basename "$target")
      corpus=$(find "$root/tests" -type d -path "*/corpus/$name" | head -n 1)
      work=$(mktemp -d)
      [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
      echo "fuzzing $name for ${seconds}s"
      log=$(mktemp)
      if ! (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
              -print_final_stats=1 "$work" >"$log" 2>&1); then
        tail -n 60 "$log" >&2
        echo "$name failed" >&2
        exit 1
      fi
      grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|Done)' "$log" || tail -n 3 "$log"
      rm -rf "$work" "$log"
    done < <(find "$root/build-fuzz" -type f -executable -name 'fuzz_*' | sort)
    [ "$found" -eq 1 ] || echo "no fuzz targets built"
    ;;
  bench)
    install_missing "${packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON
    cmake --build "$root/build-bench" -j "$jobs"
    while IFS= read -r target; do
      echo "== $(basename "$target")"
      "$target" "${@:2}"
    done < <(find "$root/build-bench" -type f -executable -name 'bench_*' | sort)
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
