#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs kiv. Installs the Debian packages it needs when they are missing (as root, or
# through sudo), then configures and builds with CMake.
#
#   ./build.sh run          build kiv.get, kiv and kiv-emulator (and all that `cmake --install
#                           build-release` installs) into build-release/, run kiv.get
#   ./build.sh test         build and run the whole test suite with plain CMake (the default
#                           generator and build type, g++, warnings as errors) in build/
#   ./build.sh test-asan    the test suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang)
#   ./build.sh test-tsan    the test suite under ThreadSanitizer (clang)
#   ./build.sh fuzz [SECS]  each fuzz target for SECS seconds (default 60) on a copy of its corpus
#   ./build.sh bench        the benchmarks, and kiv.get against the floor and curl (release build)
#   ./build.sh bench-smoke  each benchmark and comparison once, briefly (CI: they still build and run)
#   ./build.sh bench-curl   kiv.get with Debian's libcurl against one with a static libcurl of HTTP
#                           and HTTPS only, built from Debian's source package (apt needs a deb-src
#                           entry; not in CI)
#   ./build.sh demo         kiv.get and kiv against the local emulator (no account needed): start,
#                           list, create, stop
#   ./build.sh install-check  the release build (warnings as errors) installed into a temporary
#                           prefix: no internal header in it, each header compiles on its own, and
#                           examples/, the README's snippets and kiv as a subproject build and run
#                           against it; the Debian packages, checked with lintian
#   ./build.sh deb          the Debian packages (build-release/*.deb), checked with lintian
#   ./build.sh symbols      updates cmake/debian/symbols, the symbols file of libkiv's package,
#                           after the library's exported symbols changed
#   ./build.sh docs         the API reference (build-release/docs/html), made by Doxygen from the
#                           installed headers; a public declaration without a doc comment fails
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
          libutf8proc-dev zlib1g-dev ca-certificates)
gtest_packages=(libgtest-dev libgmock-dev)
# zsh and fish run kiv's completions in the tests, curl the emulator's relay, and libnghttp2
# serves HTTP/2 to the client.
test_packages=("${gtest_packages[@]}" libbrotli-dev libzstd-dev zsh fish curl
               libnghttp2-dev)
clang_packages=(clang libclang-rt-14-dev)
bench_packages=(libbenchmark-dev libinih-dev curl openssl python3)
package_packages=(dpkg-dev file groff-base lintian)
doc_packages=(doxygen)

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

# output_matches PATTERN COMMAND [ARGS...]: whether COMMAND's output has a line matching PATTERN.
# The output is read whole before grep: grep -q stops reading at the first match, and the command
# then dies of a broken pipe, which pipefail would take for the check failing.
output_matches() {
  local pattern=$1 out
  shift
  out=$("$@") || true
  grep -q "$pattern" <<<"$out"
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

# The release build that run, demo, install-check and deb share; it is also the build of the
# Debian packages: hardened, its kiv.get loads libkiv, and it must build without a warning, as
# optimised builds may warn where the test build does not. With release_docs=ON (docs,
# install-check, deb) it also makes the API reference, which libkiv-dev then carries; each mode
# says which it wants, so that none inherits the other's choice from the cache.
release_docs=OFF
configure_release() {
  configure build-release -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DKIV_HARDENING=ON -DKIV_GET_SHARED=ON -DKIV_WERROR=ON -DKIV_DOCS="$release_docs"
}

# fuzz_one TARGET SECONDS: fuzzes TARGET for SECONDS on a copy of its corpus and prints its
# summary, or the end of its log and fails.
fuzz_one() {
  local target=$1 seconds=$2 name corpus work log status=0
  name=$(basename "$target")
  corpus=$(find "$root/tests" -type d -path "*/corpus/$name" | head -n 1)
  work=$(mktemp -d)
  log=$(mktemp)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  if (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" >"$log" 2>&1); then
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|Done)' "$log" || tail -n 3 "$log"
  else
    tail -n 60 "$log"
    echo "$name failed"
    status=1
  fi
  rm -rf "$work" "$log"
  return "$status"
}

# start_emulator PROGRAM FOLDER [options...]: starts kiv-emulator in the background, with the
# environment that reaches it in FOLDER/emulator.env and its log in FOLDER/emulator.log.
emulator_program=
emulator_pid=
start_emulator() {
  local program=$1 dir=$2
  shift 2
  "$program" --background --env-file "$dir/emulator.env" --log-file "$dir/emulator.log" "$@" \
    >/dev/null 2>"$dir/emulator.err" || { cat "$dir/emulator.err" >&2; return 1; }
  emulator_program=$program
  emulator_pid=$(sed -n "s/^export KIV_EMULATOR_PID='\([0-9]*\)'$/\1/p" "$dir/emulator.env")
}

stop_emulator() {
  [ -n "$emulator_pid" ] || return 0
  KIV_EMULATOR_PID=$emulator_pid "$emulator_program" --stop >/dev/null ||
    { echo "kiv-emulator did not stop cleanly" >&2; return 1; }
  emulator_pid=
}

# isolate_configuration FOLDER: keeps this machine's configuration files out of the programs that
# demo and install-check run. They read /etc/kiv.conf, the ~/.kiv.conf of the home folder that the
# user database gives (HOME stands in only where the database has no entry for the user, so
# setting it hides nothing) and ./kiv.conf of the folder they run in. Each that exists is covered
# by an empty file, for those programs only, in a mount namespace of their own (`isolated`); where
# none can be made, the step fails and names the file. Says which it found.
isolation=()
isolate_configuration() {
  local dir=$1 home file present=()
  home=$(getent passwd "$(id -u)" | cut -d: -f6) || home=
  for file in /etc/kiv.conf ${home:+"$home/.kiv.conf"} "$root/kiv.conf"; do
    if [ -e "$file" ] || [ -L "$file" ]; then present+=("$file"); fi
  done
  if [ ${#present[@]} -eq 0 ]; then
    echo "== configuration files of this machine: none of /etc/kiv.conf," \
      "${home:+"$home/.kiv.conf (the user database's home), "}$root/kiv.conf exists"
    return 0
  fi
  : >"$dir/empty.conf"
  if ! unshare --mount true 2>/dev/null; then
    printf 'these configuration files would take part in the checked programs: %s\n' \
      "${present[*]}" >&2
    echo "move them away, or run as root where mount namespaces may be made" >&2
    return 1
  fi
  isolation=(unshare --mount -- bash -c 'empty=$1; shift
    while [ "$1" != -- ]; do mount --bind "$empty" "$1" || exit 125; shift; done
    shift; exec "$@"' isolate "$dir/empty.conf" "${present[@]}" --)
  echo "== configuration files of this machine, hidden from the checked programs: ${present[*]}"
}

# isolated COMMAND...: runs COMMAND where isolate_configuration hid the machine's configuration.
isolated() {
  "${isolation[@]}" "$@"
}

# with_emulator_env FOLDER [VAR=VALUE...] COMMAND...: runs COMMAND in FOLDER with only the
# emulator's environment, HOME in FOLDER, and the assignments given (an empty value counts as
# unset), isolated from the machine's configuration files, so that neither the caller's KIV_
# variables nor any kiv.conf take part.
with_emulator_env() {
  local dir=$1
  shift
  (cd "$dir" && isolated env -i PATH=/usr/bin:/bin HOME="$dir" \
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

# check_pkg_config DIR CFLAGS LIBS STATIC_LIBS: fails unless the kiv.pc in DIR gives exactly these
# flags for --cflags, --libs and --static --libs.
check_pkg_config() {
  local dir=$1 what got
  shift
  for what in "--cflags" "--libs" "--static --libs"; do
    # shellcheck disable=SC2086
    got=$(PKG_CONFIG_PATH=$dir pkg-config $what kiv | sed 's/ *$//')
    printf '   pkg-config %-15s %s\n' "$what" "$got"
    [ "$got" = "$1" ] || { echo "pkg-config $what kiv: expected '$1'" >&2; return 1; }
    shift
  done
}

# check_readme_snippets DIR PKG_CONFIG_DIR LIB_DIR: compiles each cpp block of README.md as a
# source file of its own against the kiv.pc in PKG_CONFIG_DIR, with warnings as errors, and links
# the blocks that have a main. A file is named after the README line its block starts on.
check_readme_snippets() {
  local dir=$1 cflags libs
  mkdir -p "$dir"
  awk -v dir="$dir" '/^```cpp$/ { file = sprintf("%s/README.md-line-%d.cpp", dir, NR + 1); next }
                     /^```/ { file = ""; next }
                     file != "" { print > file }' "$root/README.md"
  cflags=$(PKG_CONFIG_PATH=$2 pkg-config --cflags kiv)
  libs="$(PKG_CONFIG_PATH=$2 pkg-config --libs kiv) -Wl,-rpath,$3"
  local pids=() files=() f failed=0 i
  for f in "$dir"/*.cpp; do
    [ -e "$f" ] || { echo "README.md has no cpp block" >&2; return 1; }
    files+=("$f")
    # shellcheck disable=SC2086
    if grep -q '^int main' "$f"; then
      g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $cflags "$f" -o "${f%.cpp}" $libs \
        >"$f.log" 2>&1 &
    else
      g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $cflags -c "$f" -o "${f%.cpp}.o" \
        >"$f.log" 2>&1 &
    fi
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "   $(basename "${files[$i]}") compiles"
    else
      cat "${files[$i]}.log" >&2
      failed=1
    fi
  done
  return "$failed"
}

# check_version DIR PKG_CONFIG_DIR LIB_DIR: a program built against the installed kiv.pc prints
# the headers' version macros and the library's kiv::Version(); both must be the project's
# version, which kiv.pc and the Debian changelog's latest entry must also give.
check_version() {
  local dir=$1 expected got debian
  mkdir -p "$dir"
  expected=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build-release/CMakeCache.txt")
  cat >"$dir/version.cpp" <<'CPP'
#include <iostream>
#include <kiv/version.hpp>

int main() {
  std::cout << KIV_VERSION_MAJOR << "." << KIV_VERSION_MINOR << "." << KIV_VERSION_PATCH << " "
            << KIV_VERSION_STRING << " " << kiv::Version() << "\n";
}
CPP
  # shellcheck disable=SC2046
  g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$dir/version.cpp" -o "$dir/version" \
    $(PKG_CONFIG_PATH=$2 pkg-config --cflags --libs kiv) -Wl,-rpath,"$3"
  got=$("$dir/version")
  debian=$(sed -n '1s/^kiv (\([^)-]*\)-.*/\1/p' "$root/cmake/debian/changelog")
  printf '   macros, KIV_VERSION_STRING, kiv::Version(): %s; kiv.pc: %s; Debian: %s\n' "$got" \
    "$(PKG_CONFIG_PATH=$2 pkg-config --modversion kiv)" "$debian"
  [ "$got" = "$expected $expected $expected" ] &&
    [ "$(PKG_CONFIG_PATH=$2 pkg-config --modversion kiv)" = "$expected" ] &&
    [ "$debian" = "$expected" ] || { echo "the versions differ from $expected" >&2; return 1; }
}

# check_installed_headers PREFIX LOGS: fails when an internal header was installed in PREFIX, or
# when an installed header does not compile on its own against the installed ones (it would
# include one that is not installed). The gMock mock of kiv/testing/ gets GoogleMock's flags, as a
# test that includes it links GoogleMock. Compiler output goes to the folder LOGS.
check_installed_headers() {
  local include=$1/include logs=$2 internal header pids=() headers=() i failed=0 gmock
  internal=$(cd "$include" && find . -path '*/internal/*' | sed 's|^\./||')
  [ -z "$internal" ] || { printf 'internal headers installed:\n%s\n' "$internal" >&2; return 1; }
  gmock=$(pkg-config --cflags gmock) || { echo "GoogleMock (libgmock-dev) is missing" >&2; return 1; }
  mkdir -p "$logs"
  while IFS= read -r header; do
    headers+=("$header")
    local extra=()
    # shellcheck disable=SC2206
    [[ $header != kiv/testing/* ]] || extra=($gmock)
    printf '#include <%s>\n' "$header" |
      g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only "${extra[@]}" -I"$include" \
        -x c++ - >"$logs/${header//\//_}.log" 2>&1 &
    pids+=($!)
  done < <(cd "$include" && find . -name '*.hpp' | sed 's|^\./||' | sort)
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "${headers[$i]} does not compile on its own:" >&2
      cat "$logs/${headers[$i]//\//_}.log" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] && echo "   ${#headers[@]} headers, none internal, each compiles on its own"
  return "$failed"
}

# check_subproject WORK: kiv in a project of its own, taken in with add_subdirectory from the
# source tree (built into WORK/subproject) and with FetchContent from an archive of the tree, as
# the README's snippet does (configured: the build is the same). Inside another project only the
# library is made, as kiv::kiv, no packaging is set up, and CMake warns of nothing, also in a
# project that asks for an older CMake (whose policies leave CMP0135 unset).
check_subproject() {
  local work=$1 consumer=$1/consumer
  mkdir -p "$consumer"
  cp "$root/examples/list_servers.cpp" "$consumer/"
  cat >"$consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(kiv_consumer LANGUAGES CXX)
if(KIV_ARCHIVE)
  include(FetchContent)
  FetchContent_Declare(kiv URL "${KIV_ARCHIVE}" URL_HASH "SHA256=${KIV_ARCHIVE_SHA256}"
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
  FetchContent_MakeAvailable(kiv)
else()
  add_subdirectory("${KIV_SOURCE_DIR}" kiv)
endif()
foreach(target kiv_shared kiv_get kiv_program kiv_emulator_program kiv_tests kiv_test_support)
  if(TARGET ${target})
    message(FATAL_ERROR "kiv made ${target} inside another project")
  endif()
endforeach()
add_executable(list_servers list_servers.cpp)
target_link_libraries(list_servers PRIVATE kiv::kiv)
CMAKE
  grep -q '^#   DOWNLOAD_EXTRACT_TIMESTAMP TRUE)$' "$root/README.md" ||
    { echo "README.md: the FetchContent snippet lacks DOWNLOAD_EXTRACT_TIMESTAMP TRUE" >&2; return 1; }
  cmake -S "$consumer" -B "$work/subproject" -G Ninja -DKIV_SOURCE_DIR="$root" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null 2>"$work/subproject.err"
  cmake --build "$work/subproject" -j "$jobs" >/dev/null
  tar -C "$root" --exclude-vcs --exclude='./build*' -czf "$work/kiv.tar.gz" .
  cmake -S "$consumer" -B "$work/fetchcontent" -G Ninja -DKIV_ARCHIVE="$work/kiv.tar.gz" \
    -DKIV_ARCHIVE_SHA256="$(sha256sum "$work/kiv.tar.gz" | cut -d' ' -f1)" \
    >/dev/null 2>"$work/fetchcontent.err"
  local dir
  for dir in subproject fetchcontent; do
    if grep -q 'CMake Warning' "$work/$dir.err"; then
      cat "$work/$dir.err" >&2
      echo "CMake warned when configuring kiv as a $dir" >&2
      return 1
    fi
    [ ! -e "$work/$dir/CPackConfig.cmake" ] ||
      { echo "kiv set up CPack inside another project ($dir)" >&2; return 1; }
    echo "   $dir: only the library, as kiv::kiv"
  done
}

# check_readme_session WORK: runs the commands (the "$ " lines) of the README block that follows
# the line "<!-- ./build.sh demo runs ...", in the source folder in a shell without the caller's
# environment, and fails unless they print the block's other lines (process numbers aside).
check_readme_session() {
  local work=$1 block commands expected actual pid
  block=$(awk '/^<!-- \.\/build\.sh demo runs/ { armed = 1; next }
               armed && /^```/ { if (inside) exit; inside = 1; next }
               inside { print }' "$root/README.md")
  commands=$(sed -n 's/^\$ //p' <<<"$block")
  [ -n "$commands" ] || { echo "README.md: no session for the demo" >&2; return 1; }
  expected=$(grep -v '^\$ ' <<<"$block" | sed 's/process [0-9][0-9]*/process N/')
  actual=$(cd "$root" && isolated env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work" \
             bash -c "$commands" 2>&1) || true
  printf '%s\n' "$actual" | sed 's/^/   /'
  # An emulator that a failed command left running is stopped.
  pid=$(sed -n 's/.*running in the background as process \([0-9][0-9]*\).*/\1/p' <<<"$actual")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    KIV_EMULATOR_PID=$pid "$root/build-release/deployment/emulator/kiv-emulator" --stop \
      >/dev/null 2>&1 || true
  fi
  if [ "$(sed 's/process [0-9][0-9]*/process N/' <<<"$actual")" != "$expected" ]; then
    printf 'README.md session: expected\n%s\n' "$expected" >&2
    return 1
  fi
}

# write_symbols: brings cmake/debian/symbols up to date with the release build's libkiv.so. A
# symbol it lists keeps its version, one that appeared gets this version, one that disappeared
# goes. New symbols are written demangled ((c++) tag), and those that are not kiv's own (the
# instances of standard templates the library happens to export) as optional, since another
# compiler may inline them instead.
write_symbols() {
  local template=$root/cmake/debian/symbols version library work line name version_of demangled
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build-release/CMakeCache.txt")
  library=$root/build-release/kiv/libkiv.so.$version
  work=$(mktemp -d)
  [ -f "$template" ] ||
    printf 'libkiv.so.0.1 libkiv0.1 #MINVER#\n* Build-Depends-Package: libkiv-dev\n' >"$template"
  (cd "$work" && dpkg-gensymbols -c0 -q -plibkiv0.1 -v"$version" -I"$template" -e"$library" \
     -O"$work/symbols")
  while IFS= read -r line; do
    if [[ $line == ' _Z'* ]]; then
      name=${line# }
      version_of=${name##* }
      name=${name%% *}
      demangled=$(c++filt "${name%@Base}")
      if [[ ${demangled#* for } == kiv::* || $demangled == kiv::* ]]; then
        printf ' (c++)"%s@Base" %s\n' "$demangled" "$version_of"
      else
        printf ' (c++|optional)"%s@Base" %s\n' "$demangled" "$version_of"
      fi
    else
      printf '%s\n' "$line"
    fi
  done <"$work/symbols" >"$template"
  rm -rf "$work"
  echo "cmake/debian/symbols: $(grep -c '^ ' "$template") symbols"
}

# make_debs: the Debian packages of the release build, which lintian must accept without a tag,
# its informational and pedantic ones included.
make_debs() {
  local deb out
  # CPack warns of the postinst and postrm that are missing on purpose (KivPackaging.cmake).
  out=$(cd "$root/build-release" && rm -f ./*.deb && cpack -G DEB 2>&1) ||
    { printf '%s\n' "$out" >&2; return 1; }
  for deb in "$root"/build-release/*.deb; do
    printf '   %-34s %8s bytes  Depends: %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
      "$(dpkg-deb -f "$deb" Depends)"
  done
  out=$(lintian --allow-root --info --pedantic --fail-on error,warning,info,pedantic \
         "$root"/build-release/*.deb 2>&1) ||
    { printf '%s\n' "$out" >&2; echo "lintian found something to say" >&2; return 1; }
  [ -z "$out" ] || { printf '%s\n' "$out" >&2; return 1; }
  printf '   lintian --info --pedantic: no tags\n'
  for deb in "$root"/build-release/libkiv*.deb; do
    [ "$(dpkg-deb --field "$deb" Multi-Arch)" = same ] ||
      { echo "$(basename "$deb") is not Multi-Arch: same" >&2; return 1; }
  done
}

mode=${1:-}
case "$mode" in
  run)
    install_missing "${packages[@]}"
    configure_release
    # The whole folder (the programs, both libraries, the manual pages), so that `cmake --install
    # build-release` installs what this built.
    cmake --build "$root/build-release" -j "$jobs"
    exec "$root/build-release/deployment/scripts/kiv.get"
    ;;
  test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    # Plain CMake as a user runs it: CMake's default generator and build type, warnings as
    # errors. A folder made by another generator is made anew.
    if [ -f "$root/build/CMakeCache.txt" ] &&
       ! grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$root/build/CMakeCache.txt"; then
      rm -rf "$root/build"
    fi
    cmake -S "$root" -B "$root/build" -Wno-dev -DKIV_WERROR=ON >/dev/null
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
    # Also the optimised clang build of the library, so warnings are errors here too.
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKIV_WERROR=ON -DKIV_FUZZ=ON -DKIV_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
    cmake --build "$root/build-fuzz" -j "$jobs" --target kiv_fuzzers
    targets=()
    while IFS= read -r target; do targets+=("$target"); done \
      < <(find "$root/build-fuzz" -type f -executable -name 'fuzz_*' | sort)
    [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }
    # One target a core: each gets the whole of its time, and the step takes SECS per round of
    # targets instead of SECS per target. Summaries are printed in order once all have ended.
    results=$(mktemp -d)
    running=0
    failed=0
    for i in "${!targets[@]}"; do
      if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
      fi
      fuzz_one "${targets[$i]}" "$seconds" >"$results/$i.log" 2>&1 &
      running=$((running + 1))
    done
    while [ "$running" -gt 0 ]; do
      wait -n || failed=1
      running=$((running - 1))
    done
    for i in "${!targets[@]}"; do cat "$results/$i.log"; done
    rm -rf "$results"
    [ "$failed" -eq 0 ] || { echo "fuzzing failed" >&2; exit 1; }
    ;;
  bench)
    install_missing "${packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON
    cmake --build "$root/build-bench" -j "$jobs"
    while IFS= read -r target; do
      echo "== $(basename "$target")"
      "$target" "${@:2}"
    done < <(find "$root/build-bench" -type f -executable -name 'bench_*' | sort)
    echo "== answer decoding against Python's json.loads"
    "$root/tests/bench/compare_json.sh" "$root/build-bench/tests/bench/bench_json" 5
    echo "== kiv.get against the floor and curl"
    "$root/tests/bench/compare_peers.sh" "$root/build-bench" 40 5
    echo "== cold bursts of first calls against bare libcurl with one certificate store"
    "$root/tests/bench/compare_bursts.sh" "$root/build-bench" 7
    echo "== what loading kiv.get's shared libraries costs"
    "$root/tests/bench/loader_cost.sh" "$root/build-bench" 200
    echo "== many calls at once against bare libcurl: threads, one multi handle, several"
    "$root/tests/bench/compare_many.sh" "$root/build-bench" 5
    ;;
  bench-smoke)
    # Every benchmark and comparison once, briefly: CI keeps them building and running, and the
    # figures mean nothing.
    install_missing "${packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON
    cmake --build "$root/build-bench" -j "$jobs" --target bench_client bench_inifile bench_json \
      floor_client loopback_provider measure kiv_get burst_client kiv_program many_calls \
      many_server
    while IFS= read -r target; do
      echo "== $(basename "$target")"
      "$target" --benchmark_min_time=0.001 >/dev/null
    done < <(find "$root/build-bench" -type f -executable -name 'bench_*' | sort)
    "$root/tests/bench/compare_json.sh" "$root/build-bench/tests/bench/bench_json" 1 >/dev/null
    "$root/tests/bench/compare_peers.sh" "$root/build-bench" 1 1 >/dev/null
    "$root/tests/bench/compare_bursts.sh" "$root/build-bench" 1 >/dev/null
    KIV_BENCH_COLD_SIZES="1 4" KIV_BENCH_CONCURRENCY=8 \
      "$root/tests/bench/compare_many.sh" "$root/build-bench" 1 0.2 >/dev/null
    "$root/tests/bench/loader_cost.sh" "$root/build-bench" 2 >/dev/null
    "$root/tests/bench/loader_cost.sh" "$root/build-bench" 1 shapes \
      "$root/build-bench/deployment/cli/kiv" >/dev/null
    echo "benchmarks ran"
    ;;
  bench-curl)
    install_missing "${packages[@]}" "${test_packages[@]}" "${bench_packages[@]}" dpkg-dev
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON
    cmake --build "$root/build-bench" -j "$jobs" --target floor_client loopback_provider measure \
      kiv_get
    "$root/tests/bench/compare_minimal_curl.sh" "$root/build-bench" "${2:-40}"
    ;;
  demo)
    install_missing "${packages[@]}"
    configure_release
    cmake --build "$root/build-release" -j "$jobs"
    work=$(mktemp -d)
    trap 'stop_emulator || true; rm -rf "$work"' EXIT
    isolate_configuration "$work"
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
    kiv="$root/build-release/deployment/cli/kiv"
    echo "== kiv api: the servers, a new one, the servers again"
    expect_output "kiv api (list)" '["demo-alpha","demo-beta"]' \
      with_emulator_env "$work" "$kiv" api /vps/
    expect_output "kiv api (create)" '{"name":"demo-gamma","state":"installing"}' \
      with_emulator_env "$work" "$kiv" api /vps/ --data '{"name": "demo-gamma"}'
    expect_output "kiv api (list)" '["demo-alpha","demo-beta","demo-gamma"]' \
      with_emulator_env "$work" "$kiv" api /vps/
    echo "== kiv config list"
    with_emulator_env "$work" "$kiv" config list | sed 's/^/   /'
    echo "== kiv config check, signed and OAuth 2.0"
    with_emulator_env "$work" "$kiv" config check | sed 's/^/   /'
    with_emulator_env "$work" KIV_APPLICATION_KEY= KIV_APPLICATION_SECRET= KIV_CONSUMER_KEY= \
      KIV_CLIENT_ID=demo-client KIV_CLIENT_SECRET=demo-secret "$kiv" config check | sed 's/^/   /'
    stop_emulator
    echo "== what the emulator answered"
    sed 's/^/   /' "$work/emulator.log"
    echo "== the README's session by hand"
    check_readme_session "$work"
    ;;
  install-check)
    install_missing "${packages[@]}" "${package_packages[@]}" "${gtest_packages[@]}" \
      "${doc_packages[@]}"
    release_docs=ON
    configure_release
    cmake --build "$root/build-release" -j "$jobs"
    work=$(mktemp -d)
    trap 'stop_emulator || true; rm -rf "$work"' EXIT
    isolate_configuration "$work"
    echo "== a folder built in part is not installed at all"
    mv "$root/build-release/man/kiv.1.gz" "$work/kiv.1.gz"
    if cmake --install "$root/build-release" --prefix "$work/partial" >"$work/partial.log" 2>&1; then
      echo "a folder without its kiv.1.gz was installed" >&2
      exit 1
    fi
    mv "$work/kiv.1.gz" "$root/build-release/man/kiv.1.gz"
    grep -q 'is not built whole, so nothing was installed' "$work/partial.log" &&
      [ ! -e "$work/partial" ] || { cat "$work/partial.log" >&2; exit 1; }
    echo "   refused, naming $(grep -c 'kiv.1.gz' "$work/partial.log") missing file; nothing copied"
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
    echo "== the installed headers and their reference"
    check_installed_headers "$prefix" "$work/headers"
    for index in "$prefix/share/doc/kiv/html/index.html"; do
      [ -f "$index" ] || { echo "the API reference is not installed ($index)" >&2; exit 1; }
    done
    echo "   the API reference: share/doc/kiv/html/index.html"
    echo "== kiv.pc of the temporary prefix"
    check_pkg_config "$pc_dir" "-I$prefix/include" "-L$lib_dir -lkiv" \
      "-L$lib_dir -lkiv -lcurl -lssl -lcrypto -lutf8proc -pthread"

    warn=(-DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror")
    echo "== examples/ with find_package(kiv): shared, then static"
    cmake -S "$root/examples" -B "$work/example-shared" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      "${warn[@]}" >/dev/null
    cmake --build "$work/example-shared" >/dev/null
    cmake -S "$root/examples" -B "$work/example-static" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DKIV_USE_STATIC_LIBS=ON "${warn[@]}" >/dev/null
    cmake --build "$work/example-static" >/dev/null
    output_matches "$lib_dir/libkiv.so" ldd "$work/example-shared/list_servers" ||
      { echo "the shared example does not load the installed libkiv" >&2; exit 1; }
    ! output_matches libkiv ldd "$work/example-static/list_servers" ||
      { echo "the static example loads libkiv" >&2; exit 1; }
    echo "== examples/ with pkg-config: shared, then static as the README says"
    (
      export PKG_CONFIG_PATH=$pc_dir
      cd "$work"
      # As the README says: the run path to the prefix's libdir, without which the program
      # cannot find libkiv.so.0.1 in a prefix the dynamic loader does not search.
      # shellcheck disable=SC2046
      g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$root/examples/list_servers.cpp" \
        -o list_servers_pc $(pkg-config --cflags --libs kiv) \
        -Wl,-rpath,"$(pkg-config --variable=libdir kiv)"
      # shellcheck disable=SC2046
      g++ -std=c++20 "$root/examples/list_servers.cpp" -o list_servers_no_rpath \
        $(pkg-config --cflags --libs kiv)
      output_matches 'libkiv\.so\.0\.1 => not found' env -i ldd list_servers_no_rpath ||
        { echo "without a run path, libkiv.so.0.1 was found: the README says otherwise" >&2; exit 1; }
      output_matches "libkiv\.so\.0\.1 => $lib_dir/" env -i ldd list_servers_pc ||
        { echo "with the README's run path, libkiv.so.0.1 is not found" >&2; exit 1; }
      echo "   a pkg-config build needs -Wl,-rpath,\$(pkg-config --variable=libdir kiv), as the README says"
      cp "$root/examples/list_servers.cpp" app.cpp
      # shellcheck disable=SC2046
      g++ -std=c++20 app.cpp $(pkg-config --cflags kiv) \
        "$(pkg-config --variable=libdir kiv)/libkiv.a" -lcurl -lssl -lcrypto -lutf8proc -pthread
      mv a.out list_servers_pc_static
    )
    ! output_matches libkiv ldd "$work/list_servers_pc_static" ||
      { echo "the static pkg-config example loads libkiv" >&2; exit 1; }
    echo "== the version: headers, library and package"
    check_version "$work/version" "$pc_dir" "$lib_dir"
    echo "== the README's cpp blocks against the installed package"
    check_readme_snippets "$work/readme" "$pc_dir" "$lib_dir"
    echo "== kiv inside another project: add_subdirectory (built), FetchContent (configured)"
    check_subproject "$work"

    echo "== Debian packages"
    make_debs
    for deb in "$root"/build-release/*.deb; do
      dpkg-deb -x "$deb" "$work/deb-root"
    done
    deb_lib="$work/deb-root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    echo "== kiv.pc of libkiv-dev"
    check_pkg_config "$deb_lib/pkgconfig" "" "-lkiv" "-lkiv -lcurl -lssl -lcrypto -lutf8proc -pthread"
    for program in kiv.get kiv; do
      output_matches 'NEEDED.*\[libkiv\.so\.0\.1\]' readelf -d "$work/deb-root/usr/bin/$program" ||
        { echo "the packaged $program does not load libkiv.so.0.1" >&2; exit 1; }
      ! output_matches 'R\(UN\)\{0,1\}PATH' readelf -d "$work/deb-root/usr/bin/$program" ||
        { echo "the packaged $program has a run path" >&2; exit 1; }
    done
    [ -f "$work/deb-root/usr/share/doc/kiv/html/index.html" ] &&
      [ -f "$work/deb-root/usr/include/kiv/testing/mock_http_client.hpp" ] ||
      { echo "libkiv-dev lacks the API reference or the test support" >&2; exit 1; }
    for f in usr/share/man/man1/kiv.1.gz usr/share/bash-completion/completions/kiv \
             usr/share/zsh/vendor-completions/_kiv usr/share/fish/vendor_completions.d/kiv.fish; do
      [ -f "$work/deb-root/$f" ] || { echo "kiv-tools lacks /$f" >&2; exit 1; }
    done
    bash -n "$work/deb-root/usr/share/bash-completion/completions/kiv"
    [ "$(dpkg-deb -f "$root"/build-release/kiv-tools_*.deb Recommends)" = bash-completion ] ||
      { echo "kiv-tools does not recommend bash-completion" >&2; exit 1; }
    [ -f "$work/deb-root/usr/share/bash-completion/completions/kiv-emulator" ] ||
      { echo "kiv-emulator lacks /usr/share/bash-completion/completions/kiv-emulator" >&2; exit 1; }
    bash -n "$work/deb-root/usr/share/bash-completion/completions/kiv-emulator"
    echo "== examples/ against the unpacked libkiv-dev"
    cmake -S "$root/examples" -B "$work/example-deb" -G Ninja \
      -DCMAKE_PREFIX_PATH="$work/deb-root/usr" "${warn[@]}" >/dev/null
    cmake --build "$work/example-deb" >/dev/null

    echo "== the installed and packaged programs and the examples against the installed emulator"
    start_emulator "$prefix/bin/kiv-emulator" "$work" --server web-1 --server db-1
    # The installed programs find libkiv through their run path, relative to themselves.
    for program in kiv.get kiv; do
      readelf -d "$prefix/bin/$program" |
        grep -q "RUNPATH.*\[\$ORIGIN/\.\./$(realpath -s --relative-to="$prefix" "$lib_dir")\]" ||
        { echo "the installed $program has no run path to $lib_dir" >&2; exit 1; }
    done
    expect_output "installed kiv.get" $'#1 : web-1\n#2 : db-1' \
      with_emulator_env "$work" "$prefix/bin/kiv.get"
    expect_output "packaged kiv.get" $'#1 : web-1\n#2 : db-1' \
      with_emulator_env "$work" LD_LIBRARY_PATH="$deb_lib" "$work/deb-root/usr/bin/kiv.get"
    expect_output "installed kiv" '["web-1","db-1"]' \
      with_emulator_env "$work" "$prefix/bin/kiv" api /vps/
    expect_output "packaged kiv" '["web-1","db-1"]' \
      with_emulator_env "$work" LD_LIBRARY_PATH="$deb_lib" "$work/deb-root/usr/bin/kiv" api /vps/
    for example in example-shared/list_servers example-static/list_servers list_servers_pc \
                   list_servers_pc_static subproject/list_servers; do
      [ -x "$work/$example" ] || continue
      expect_output "$example" $'1. web-1\n2. db-1' \
        with_emulator_env "$work" "$work/$example" 2>/dev/null
    done
    # The APIError that libkiv.so makes is found by the program with As<kiv::APIError>().
    refused=$(with_emulator_env "$work" KIV_APPLICATION_KEY= KIV_APPLICATION_SECRET= \
      KIV_CONSUMER_KEY= KIV_ACCESS_TOKEN=wrong "$work/example-shared/list_servers" 2>&1) &&
      { echo "the shared example succeeded with a wrong access token" >&2; exit 1; }
    refused=$(grep '^the API refused: ' <<<"$refused") || true
    printf '%s\n' "$refused"
    [[ $refused =~ ^'the API refused: status 401, class "Client::Unauthorized", message "Invalid credentials", query id kiv-emulator-'[0-9]+$ ]] ||
      { echo "example-shared/list_servers did not find the APIError" >&2; exit 1; }
    echo "== the other examples against the installed emulator"
    expect_output "masking_logger" $'1. web-1\n2. db-1' \
      with_emulator_env "$work" "$work/example-shared/masking_logger" 2>"$work/masking.log"
    # Every hook wrote its line, and no credential of the emulator's is in the clear.
    for line in '^-> GET https://eu\.api\.kivcloud\.com/1\.0/vps/$' '^<- "200 OK" (query id ' \
                '^!! .*timeout.* (out of time)$' '^\.\. attempt 2 after [0-9]* ms$' '^   took [0-9]* us$' \
                '^   X-Kiv-Signature: "\*\*\*\*'; do
      grep -q "$line" "$work/masking.log" ||
        { cat "$work/masking.log" >&2; echo "masking_logger wrote no line like $line" >&2; exit 1; }
    done
    while IFS= read -r secret; do
      ! grep -qF "$secret" "$work/masking.log" ||
        { echo "masking_logger wrote a credential in the clear" >&2; exit 1; }
    done < <(sed -n "s/^export KIV_[A-Z_]*\(KEY\|SECRET\|TOKEN\)='\(.*\)'$/\2/p" "$work/emulator.env")
    echo "   masking_logger: every hook, no credential in the clear"
    expect_output "create_server" $'created example-1 (installing)\n- web-1\n- db-1\n- example-1' \
      with_emulator_env "$work" "$work/example-static/create_server" example-1
    ! with_emulator_env "$work" "$work/example-shared/create_server" example-1 2>"$work/again.log" &&
      grep -qx 'a server named example-1 exists already' "$work/again.log" ||
      { echo "create_server did not report the conflict" >&2; exit 1; }
    expect_output "concurrent_calls" "24 of 24 calls from 8 threads listed 3 servers" \
      with_emulator_env "$work" "$work/example-shared/concurrent_calls" 8 3
    expect_output "async_calls" "24 of 24 asynchronous calls listed 3 servers" \
      with_emulator_env "$work" "$work/example-static/async_calls" 24
    stop_emulator
    echo "== the examples' unit tests, with the fake HTTP client of libkiv-dev"
    for example in example-shared example-static example-deb; do
      library_path=
      [ "$example" != example-deb ] || library_path=$deb_lib
      env ${library_path:+LD_LIBRARY_PATH="$library_path"} "$work/$example/inventory_test" \
        --gtest_brief=1 >"$work/unit.log" 2>&1 ||
        { cat "$work/unit.log" >&2; echo "$example/inventory_test failed" >&2; exit 1; }
      echo "   $example/inventory_test: $(grep -o '[0-9]* tests\? from .* ran' "$work/unit.log")"
    done
    echo "install-check passed"
    ;;
  docs)
    install_missing "${packages[@]}" "${doc_packages[@]}"
    release_docs=ON
    configure_release
    cmake --build "$root/build-release" --target kiv_docs
    echo "API reference: $root/build-release/docs/html/index.html"
    ;;
  symbols)
    install_missing "${packages[@]}" "${package_packages[@]}"
    configure_release
    cmake --build "$root/build-release" -j "$jobs" --target kiv_shared
    write_symbols
    ;;
  deb)
    install_missing "${packages[@]}" "${package_packages[@]}" "${doc_packages[@]}"
    release_docs=ON
    configure_release
    cmake --build "$root/build-release" -j "$jobs"
    make_debs
    ;;
  *)
    sed -n '3,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
