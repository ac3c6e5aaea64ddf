#!/usr/bin/env bash
# Builds and runs kiv. Installs the Debian packages it needs when they are missing (as root, or
# through sudo), then configures and builds with CMake.
#
#   ./build.sh run          build and run kiv.get
#   ./build.sh test         build and run the whole test suite (g++, warnings as errors)
#   ./build.sh test-asan    the test suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang)
#   ./build.sh test-tsan    the test suite under ThreadSanitizer (clang)
#   ./build.sh fuzz [SECS]  each fuzz target for SECS seconds (default 60) on a copy of its corpus
#   ./build.sh bench        the benchmarks and the comparison with curl (release build)
#   ./build.sh demo         kiv.get against the local emulator (no account needed): start, list, stop
#   ./build.sh install-check  install into a temporary prefix, build and run examples/ against it,
#                           make the Debian packages
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
          libutf8proc-dev zlib1g-dev ca-certificates)
test_packages=(libgtest-dev libgmock-dev libbrotli-dev libzstd-dev)
clang_packages=(clang libclang-rt-14-dev)
bench_packages=(libbenchmark-dev curl bc time openssl)
package_packages=(dpkg-dev file groff-base)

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

# The release build that run, demo and install-check share.
configure_release() {
  configure build-release -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
}

# start_emulator PROGRAM FOLDER [options...]: starts kiv-emulator in the background, its log in
# FOLDER/emulator.log, and waits until FOLDER/emulator.env holds the environment that reaches it.
emulator_pid=
start_emulator() {
  local program=$1 dir=$2
  shift 2
  "$program" --env-file "$dir/emulator.env" "$@" >/dev/null 2>"$dir/emulator.log" &
  emulator_pid=$!
  for _ in $(seq 100); do
    [ -e "$dir/emulator.env" ] && return 0
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/emulator.log" >&2
  echo "kiv-emulator did not start" >&2
  return 1
}

stop_emulator() {
  [ -n "$emulator_pid" ] || return 0
  kill -TERM "$emulator_pid" 2>/dev/null || true
  wait "$emulator_pid" || { echo "kiv-emulator did not stop cleanly" >&2; return 1; }
  emulator_pid=
}

# with_emulator_env FOLDER [VAR=VALUE...] COMMAND...: runs COMMAND in FOLDER with only the
# emulator's environment, HOME in FOLDER, and the assignments given (an empty value counts as
# unset), so that neither the caller's KIV_ variables nor ~/.kiv.conf take part.
with_emulator_env() {
  local dir=$1
  shift
  (cd "$dir" && env -i PATH=/usr/bin:/bin HOME="$dir" \
    bash -c '. ./emulator.env >/dev/null && exec env "$@"' with_emulator_env "$@")
}

# expect_output DESCRIPTION EXPECTED COMMAND...: runs COMMAND and fails unless its standard
# output is EXPECTED.
expect_output() {
  local what=$1 expected=$2
  shift 2
  local out
  out=$("$@") || { echo "$what: exit status $?" >&2; return 1; }
  printf '%s\n' "$out"
  if [ "$out" != "$expected" ]; then
    printf '%s: expected\n%s\n' "$what" "$expected" >&2
    return 1
  fi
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
      -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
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
    echo "== kiv.get against curl"
    "$root/tests/bench/compare_curl.sh" "$root/build-bench" 40
    ;;
  demo)
    install_missing "${packages[@]}"
    configure_release
    cmake --build "$root/build-release" -j "$jobs" --target kiv_get kiv_emulator_program
    work=$(mktemp -d)
    trap 'stop_emulator || true; rm -rf "$work"' EXIT
    start_emulator "$root/build-release/deployment/emulator/kiv-emulator" "$work" \
      --client-id demo-client --client-secret demo-secret --access-token demo-token
    echo "== kiv-emulator is running; a shell reaches it with:"
    grep -v '^#' "$work/emulator.env" | sed 's/^/   /'
    kiv_get="$root/build-release/deployment/scripts/kiv.get"
    listing=$'#1 : demo-alpha\n#2 : demo-beta'
    echo "== kiv.get, signed requests"
    expect_output "kiv.get (signed)" "$listing" with_emulator_env "$work" "$kiv_get"
    echo "== kiv.get, OAuth 2.0 client credentials"
    expect_output "kiv.get (OAuth 2.0)" "$listing" with_emulator_env "$work" \
      KIV_APPLICATION_KEY= KIV_APPLICATION_SECRET= KIV_CONSUMER_KEY= \
      KIV_CLIENT_ID=demo-client KIV_CLIENT_SECRET=demo-secret "$kiv_get"
    echo "== kiv.get, a wrong access token"
    expect_output "kiv.get (refused)" \
      'Error: "DOVudidi API error (status code 401): Client::Unauthorized: \"Invalid credentials\" (X-KIV-Query-Id: kiv-emulator-5)"' \
      with_emulator_env "$work" KIV_APPLICATION_KEY= KIV_APPLICATION_SECRET= KIV_CONSUMER_KEY= \
      KIV_ACCESS_TOKEN=wrong "$kiv_get"
    stop_emulator
    echo "== what the emulator answered"
    sed 's/^/   /' "$work/emulator.log"
    ;;
  install-check)
    install_missing "${packages[@]}" "${package_packages[@]}"
    configure_release
    cmake --build "$root/build-release" -j "$jobs"
    work=$(mktemp -d)
    trap 'stop_emulator || true; rm -rf "$work"' EXIT
    prefix="$work/prefix"
    cmake --install "$root/build-release" --prefix "$prefix" >/dev/null
    echo "== installed into a temporary prefix:"
    (cd "$prefix" && find . -type f -o -type l | sort | sed 's/^\./   /')
    pc_dir=$(dirname "$(find "$prefix" -name kiv.pc)")
    lib_dir=$(dirname "$pc_dir")
    for f in "$prefix"/share/man/man1/*.1.gz; do
      warnings=$(zcat "$f" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1)
      [ -z "$warnings" ] || { echo "$f: $warnings" >&2; exit 1; }
    done

    warn=(-DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror")
    echo "== examples/ with find_package(kiv): shared, then static"
    cmake -S "$root/examples" -B "$work/example-shared" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      "${warn[@]}" >/dev/null
    cmake --build "$work/example-shared" >/dev/null
    cmake -S "$root/examples" -B "$work/example-static" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DKIV_USE_STATIC_LIBS=ON "${warn[@]}" >/dev/null
    cmake --build "$work/example-static" >/dev/null
    ldd "$work/example-shared/list_servers" | grep -q "$lib_dir/libkiv.so" ||
      { echo "the shared example does not load the installed libkiv" >&2; exit 1; }
    ! ldd "$work/example-static/list_servers" | grep -q libkiv ||
      { echo "the static example loads libkiv" >&2; exit 1; }
    echo "== examples/ with pkg-config"
    # shellcheck disable=SC2046
    g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$root/examples/list_servers.cpp" \
      -o "$work/list_servers_pc" -Wl,-rpath,"$lib_dir" \
      $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs kiv)

    echo "== the installed programs and examples against the installed emulator"
    start_emulator "$prefix/bin/kiv-emulator" "$work" --server web-1 --server db-1
    expect_output "installed kiv.get" $'#1 : web-1\n#2 : db-1' \
      with_emulator_env "$work" "$prefix/bin/kiv.get"
    for example in example-shared/list_servers example-static/list_servers list_servers_pc; do
      expect_output "$example" $'1. web-1\n2. db-1' \
        with_emulator_env "$work" "$work/$example" 2>/dev/null
    done
    stop_emulator

    echo "== Debian packages"
    (cd "$root/build-release" && rm -f ./*.deb && cpack -G DEB >/dev/null)
    for deb in "$root"/build-release/*.deb; do
      printf '   %-32s %8s bytes  Depends: %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
        "$(dpkg-deb -f "$deb" Depends)"
      dpkg-deb -x "$deb" "$work/deb-root"
    done
    echo "== examples/ against the unpacked libkiv-dev"
    cmake -S "$root/examples" -B "$work/example-deb" -G Ninja \
      -DCMAKE_PREFIX_PATH="$work/deb-root/usr" "${warn[@]}" >/dev/null
    cmake --build "$work/example-deb" >/dev/null
    echo "install-check passed"
    ;;
  *)
    sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
