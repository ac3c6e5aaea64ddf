// SPDX-License-Identifier: Apache-2.0
// Small answers that decode to huge ones, made in memory for every content encoding libcurl
// undoes.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::testing {

// gzip ("gzip") of `zeros` zero bytes, a multiple of 1 MiB. Built from one compressed segment
// repeated, so that gigabytes cost milliseconds to make.
std::string GzipZeros(std::uint64_t zeros);
// zlib ("deflate") of `zeros` zero bytes, a multiple of 1 MiB, made the same way.
std::string ZlibZeros(std::uint64_t zeros);
// gzip of any bytes.
std::string Gzip(const std::string& data);
// brotli ("br") of `zeros` zero bytes.
std::string BrotliZeros(std::uint64_t zeros);
// zstd ("zstd") of `zeros` zero bytes.
std::string ZstdZeros(std::uint64_t zeros);

}  // namespace kiv::testing
