// SPDX-License-Identifier: Apache-2.0
#include "compression_bombs.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace kiv::testing {
namespace {

// Makes small compressed bodies that decode to long runs of zero bytes, plus plain gzip of given
// data. The gzip and zlib builders deflate one block of this size once, repeat its bytes as often
// as needed, and combine the block's checksum arithmetically, so the full run of zeros is never
// held or hashed. The brotli and zstd builders instead run the real encoder over one reused block
// and collect its output in 64 KiB pieces. Library calls that fail a check end in an exception.
constexpr std::uint64_t kSegment = 1 << 20;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("compression bomb: ") + what);
}

// Raw deflate of 1 MiB of zeros ending on a full flush (byte-aligned, no back references across
// it, so copies may follow each other), and the final empty block.
struct Segments {
  // Holds no final block, so a decoder expects more data after each copy.
  std::string segment;
  // Must follow the last copy exactly once; without it the deflate stream never ends.
  std::string end;
};

Segments DeflateSegments() {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  // Negative window bits select raw deflate, with no header or trailer, because the callers write
  // their own framing.
  Check(
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK,
      "deflateInit2");
  std::vector<unsigned char> zeros(kSegment, 0);
  // The extra 64 bytes leave room for the flush marker on top of the estimated size.
  std::vector<unsigned char> out(deflateBound(&zs, kSegment) + 64);
  zs.next_in = zeros.data();
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&zs, Z_FULL_FLUSH) == Z_OK && zs.avail_in == 0, "deflate");
  Segments s;
  s.segment.assign(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
  // The segment has been copied out, so the buffer is reused from its start. The same stream then
  // finishes with no input left, which yields only the ending.
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate end");
  s.end.assign(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
  deflateEnd(&zs);
  return s;
}

std::string RepeatedDeflate(std::uint64_t zeros) {
  // The division below would drop a remainder: 1.5 MiB would give one copy and decode to 1 MiB.
  Check(zeros % kSegment == 0, "size must be a multiple of 1 MiB");
  // Compressed on the first call and shared by later gzip and zlib calls in the process.
  static const Segments s = DeflateSegments();
  std::string out;
  out.reserve(s.segment.size() * (zeros / kSegment) + s.end.size());
  for (std::uint64_t i = 0; i < zeros / kSegment; ++i) out += s.segment;
  return out + s.end;
}

// 0x12345678 becomes 78 56 34 12, the order of the gzip trailer.
void AppendLittleEndian(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// 0x12345678 becomes 12 34 56 78, the order of the zlib trailer.
void AppendBigEndian(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string GzipZeros(std::uint64_t zeros) {
  const std::vector<unsigned char> block(kSegment, 0);
  const uLong block_crc = crc32(crc32(0, nullptr, 0), block.data(), kSegment);
  uLong crc = crc32(0, nullptr, 0);
  // Each step gives the checksum of the data so far followed by one more block, without reading
  // the zeros again.
  for (std::uint64_t i = 0; i < zeros / kSegment; ++i)
    crc = crc32_combine(crc, block_crc, kSegment);
  // The length is explicit because the literal contains NUL bytes; without it the string would
  // stop after three bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  out += RepeatedDeflate(zeros);
  AppendLittleEndian(out, static_cast<std::uint32_t>(crc));
  // Gzip stores the size modulo 2^32, so 5 GiB is written as 1073741824.
  AppendLittleEndian(out, static_cast<std::uint32_t>(zeros & 0xffffffffu));
  return out;
}

std::string ZlibZeros(std::uint64_t zeros) {
  const std::vector<unsigned char> block(kSegment, 0);
  const uLong block_adler = adler32(adler32(0, nullptr, 0), block.data(), kSegment);
  uLong adler = adler32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < zeros / kSegment; ++i) {
    adler = adler32_combine(adler, block_adler, kSegment);
  }
  std::string out("\x78\xda", 2);
  out += RepeatedDeflate(zeros);
  AppendBigEndian(out, static_cast<std::uint32_t>(adler));
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
  Check(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) ==
            Z_OK,
        "deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string BrotliZeros(std::uint64_t zeros) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  Check(state != nullptr, "brotli instance");
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 1);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 24);
  const std::vector<std::uint8_t> block(kSegment, 0);
  std::string out;
  std::uint64_t fed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = nullptr;
  while (!BrotliEncoderIsFinished(state.get())) {
    // Refills only once the encoder has taken the whole block. For 1.5 MiB it feeds 1 MiB, then
    // 512 KiB.
    if (avail_in == 0 && fed < zeros) {
      avail_in = static_cast<std::size_t>(std::min<std::uint64_t>(kSegment, zeros - fed));
      next_in = block.data();
      fed += avail_in;
    }
    std::uint8_t buffer[1 << 16];
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    // Finishing starts only when all input is taken, and the condition then stays true until the
    // encoder is done. With zero bytes requested, the first pass already finishes.
    const auto op =
        fed == zeros && avail_in == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    Check(BrotliEncoderCompressStream(state.get(), op, &avail_in, &next_in, &avail_out, &next_out,
                                      nullptr) == BROTLI_TRUE,
          "brotli");
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  return out;
}

std::string ZstdZeros(std::uint64_t zeros) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  Check(cctx != nullptr, "zstd context");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  // The pledge must equal the total fed below, or zstd reports an error when the frame ends.
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), zeros);
  const std::vector<char> block(kSegment, 0);
  std::string out;
  std::uint64_t fed = 0;
  char buffer[1 << 16];
  for (;;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSegment, zeros - fed));
    fed += n;
    const bool last = fed == zeros;
    ZSTD_inBuffer in{block.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer o{buffer, sizeof buffer, 0};
      const std::size_t left =
          ZSTD_compressStream2(cctx.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      Check(!ZSTD_isError(left), "zstd");
      out.append(buffer, o.pos);
      // On the last block, zero means the frame is fully flushed. Before that the return value is
      // only a hint, so progress is judged by the input consumed.
      if (last ? left == 0 : in.pos == in.size) break;
    }
    if (last) return out;
  }
}

}  // namespace kiv::testing
