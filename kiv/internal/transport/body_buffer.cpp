// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/body_buffer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace kiv::internal {
namespace {

// A redirect answer's body is read and dropped so that its connection can serve the next hop;
// beyond this size the connection is closed instead.
constexpr std::size_t kMaxDrainedBody = 64 * 1024;

// The least that may wait unread for Read, whatever ReadAll's limit; also the most reserved for
// an announced body when ReadAll has no limit.
constexpr std::size_t kDefaultUnreadBound = 64 * 1024 * 1024;

}  // namespace

void BodyBuffer::HeadDone(std::string body_length, bool encoded) {
  body_length_ = std::move(body_length);
  if (encoded) holding_ = false;
}

void BodyBuffer::Drain() {
  draining_ = true;
  data_.clear();
}

std::optional<std::uint64_t> BodyBuffer::AnnouncedLength() const {
  const std::string& length = body_length_;
  if (length.empty() || length.size() > 19 ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(length);
}

// ReadAll keeps its limit. Before it, and for a caller of Read, one call of libcurl delivers up
// to 100 reads of 16 KiB, decoded, at once: the bound is then at least kDefaultUnreadBound, so
// that legitimate bursts fit.
std::size_t BodyBuffer::UnreadBound() const {
  if (collecting_all_) return limit_;
  return std::max(limit_, kDefaultUnreadBound);
}

std::size_t BodyBuffer::Receive(const char* data, std::size_t n) {
  if (draining_) {
    drained_ += n;
    return drained_ > kMaxDrainedBody ? 0 : n;
  }
  if (holding_) {
    const std::optional<std::uint64_t> length = AnnouncedLength();
    if (received_ == 0 && length && *length == n && (limit_ == 0 || n <= limit_)) {
      // The whole body at once, as small answers come: taken in its exact size, and the transfer
      // can end without waiting for the reader.
      data_.reserve(n);
    } else {
      // Otherwise the bytes wait in libcurl until the caller reads: a reader of the whole body
      // first sizes it from Content-Length, a reader in pieces takes them into its own buffer.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  const std::size_t bound = UnreadBound();
  const std::size_t unread = data_.size() - offset_;
  const std::size_t direct_room = direct_ != nullptr ? direct_size_ - direct_filled_ : 0;
  const std::size_t waiting = n > direct_room ? n - direct_room : 0;
  if (bound > 0 && (waiting > bound || unread > bound - waiting)) {
    over_limit_ = true;
    return 0;  // ends the transfer
  }
  received_ += n;
  std::size_t rest = n;
  if (direct_ != nullptr) {
    const std::size_t fits = std::min(n, direct_room);
    std::memcpy(direct_ + direct_filled_, data, fits);
    direct_filled_ += fits;
    data += fits;
    rest -= fits;
  }
  data_.append(data, rest);
  return n;
}

bool BodyBuffer::Release() {
  holding_ = false;
  if (!paused_) return false;
  paused_ = false;
  return true;
}

std::size_t BodyBuffer::CopyOut(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  if (offset_ == data_.size()) {
    data_.clear();
    offset_ = 0;
  }
  return n;
}

void BodyBuffer::BeginDirect(char* buffer, std::size_t size) {
  direct_ = buffer;
  direct_size_ = size;
  direct_filled_ = 0;
}

std::size_t BodyBuffer::EndDirect() {
  direct_ = nullptr;
  return direct_filled_;
}

bool BodyBuffer::CollectAll() {
  collecting_all_ = true;
  if (limit_ > 0 && data_.size() - offset_ > limit_) return false;
  if (offset_ > 0) {
    data_.erase(0, offset_);
    offset_ = 0;
  }
  if (const std::optional<std::uint64_t> length = AnnouncedLength()) {
    // An answer announced as too large is refused before any of it is read.
    if (limit_ > 0 && *length > limit_) return false;
    // One allocation instead of growing by doubling. The announcement is the server's word, so
    // it is bounded by the limit; libcurl fails a shorter answer, whose body is dropped.
    const std::uint64_t most = limit_ > 0 ? limit_ : kDefaultUnreadBound;
    const std::uint64_t consumed = received_ - data_.size();
    if (*length > consumed) {
      data_.reserve(static_cast<std::size_t>(std::min(*length - consumed, most)));
    }
  }
  return true;
}

std::string BodyBuffer::TakeAll() {
  // Moved, not copied: the body may be as large as the limit.
  std::string rest = std::move(data_);
  data_ = std::string();
  offset_ = 0;
  return rest;
}

}  // namespace kiv::internal
