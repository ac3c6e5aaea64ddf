// SPDX-License-Identifier: Apache-2.0
// The final answer's body between libcurl and its reader, within bounds of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::internal {

// libcurl hands over decoded bytes as they come; a reader takes them with Read (into its own
// buffer, which libcurl then writes into directly) or ReadAll (one string, sized from the
// announced length). Until the reader comes, the bytes wait in libcurl (it is paused), so that
// none are copied twice and no more waits than a reader would take. What waits here is bounded:
// by `limit` for ReadAll, by the larger of `limit` and 64 MiB for Read.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t limit = 0) : limit_(limit) {}

  // The final answer's head is complete: its Content-Length where it sizes the body (see
  // ResponseHead), and whether the body is content-encoded. An encoded body is taken in as it
  // comes: libcurl would hold back all it decodes from one read, bombs too, beyond the bounds.
  void HeadDone(std::string body_length, bool encoded);
  // A redirect's body: counted and dropped, up to 64 KiB (beyond, the connection is not kept).
  void Drain();

  // libcurl's write callback: `n` when taken, CURL_WRITEFUNC_PAUSE to hold the bytes back
  // in libcurl, 0 to end the transfer (over the bound).
  std::size_t Receive(const char* data, std::size_t n);
  // The reader has come: libcurl's held bytes may flow. True when libcurl was paused and must be
  // told to go on; what it held arrives then, so the reader's buffer must be set first.
  bool Release();

  // For Read: bytes that wait, and taking them.
  bool HasUnread() const { return data_.size() > offset_; }
  std::size_t CopyOut(char* buffer, std::size_t size);
  // For Read: libcurl writes into `buffer` directly until EndDirect, which returns how much.
  void BeginDirect(char* buffer, std::size_t size);
  std::size_t EndDirect();
  std::size_t direct_filled() const { return direct_filled_; }

  // For ReadAll: from now on the bound is `limit`. Returns false when what waits already
  // exceeds it. Then reserves the rest of the announced body in one allocation.
  bool CollectAll();
  bool collecting_all() const { return collecting_all_; }
  // Everything not yet read, moved out.
  std::string TakeAll();
  // Frees what waits, after a failure.
  void Drop() { std::string().swap(data_); }

  // The final answer's body size as its Content-Length announces it, if that is a plain number.
  std::optional<std::uint64_t> AnnouncedLength() const;
  // How many decoded bytes may wait here.
  std::size_t UnreadBound() const;
  bool over_limit() const { return over_limit_; }

 private:
  std::size_t limit_;  // of ReadAll; 0: none
  std::string data_;   // waiting bytes, from offset_ on
  std::size_t offset_ = 0;
  std::string body_length_;     // the final answer's Content-Length where it sizes the body
  std::uint64_t received_ = 0;  // decoded bytes of the final answer's body so far
  bool holding_ = true;         // bytes are held back in libcurl until a reader comes
  bool paused_ = false;         // libcurl holds back bytes
  bool draining_ = false;
  std::size_t drained_ = 0;
  bool collecting_all_ = false;
  bool over_limit_ = false;
  char* direct_ = nullptr;  // the buffer of a Read that libcurl writes into directly
  std::size_t direct_size_ = 0;
  std::size_t direct_filled_ = 0;
};

}  // namespace kiv::internal
