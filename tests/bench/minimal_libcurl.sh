#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds, from Debian's own source package of curl (the version of the installed libcurl, with
# Debian's patches), a static libcurl that speaks HTTP and HTTPS only: OpenSSL for TLS and zlib
# for gzip and deflate answers, and none of IDN, the public suffix list, SSH, LDAP, GSSAPI, RTMP,
# HTTP/2, brotli or zstd, nor any other protocol. It is installed into PREFIX with its CMake
# package, so that a build of kiv takes it with -DCURL_DIR=PREFIX/lib/cmake/CURL. Nothing is
# fetched from outside Debian's archive. Used to measure what libcurl's libraries cost kiv.get
# (tests/bench/compare_minimal_curl.sh); never for the Debian packages.
#
#   tests/bench/minimal_libcurl.sh PREFIX [JOBS]
# Needs a deb-src entry for the installed suites in apt's sources, as root: with the Debian
# archive's usual /etc/apt/sources.list.d/debian.sources, its copy with "Types: deb-src"
# (sed 's/^Types: deb$/Types: deb-src/'), then apt-get update.
set -euo pipefail

prefix=${1:?installation prefix of the minimal libcurl}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
for tool in dpkg-source dpkg-buildflags cmake; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (packages dpkg-dev, cmake)" >&2; exit 1; }
done

# The source of the libcurl that the default build links, so that both carry the same fixes.
version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null) ||
  { echo "libcurl4-openssl-dev is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get source -qq --only-source "curl=$version" >"$work/source.log" 2>&1); then
  cat "$work/source.log" >&2
  echo "apt-get source curl=$version failed: does apt have a deb-src entry (see the head of $0)?" >&2
  exit 1
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')

# Debian's build flags (optimisation, fortify, stack protector), as its own libcurl has them;
# position-independent, since kiv.get is a PIE.
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CFLAGS
start=$(date +%s.%N)
cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DENABLE_THREADED_RESOLVER=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_CA_PATH=/etc/ssl/certs -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null
end=$(date +%s.%N)
printf 'libcurl %s, static, HTTP and HTTPS only, in %s (configured and built in %.1f s, %s jobs)\n' \
  "$version" "$prefix" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$jobs"
