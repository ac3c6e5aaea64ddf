// SPDX-License-Identifier: Apache-2.0
#include "observer.hpp"

#include <algorithm>
#include <vector>

#include "kiv/base/ascii.hpp"
#include "masking.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {
namespace {

// Sends each request through an inner transport while recording and optionally logging what
// passes. Send first merges the extra headers, then logs the request, hands it on, and stores the
// head of the answer. The body of an answer outside 200 to 299 is wrapped, so that reading it also
// fills a string that error_body() returns. One mutex guards the log writes, the stored head and
// that string.
std::string HeaderLines(std::string_view prefix, const kiv::Headers& headers) {
  std::string text;
  for (const auto& [name, value] : headers.entries()) {
    text += prefix;
    text += Harmless(name, true);
    text += ": ";
    text += ShownHeaderValue(name, value);
    text += '\n';
  }
  return text;
}

}  // namespace

std::string RequestHeadText(const kiv::HttpRequest& request) {
  std::string text = "> " + request.method + " " + WithoutUserInfo(request.url) + "\n";
  text += HeaderLines("> ", request.headers);
  if (!request.body.empty())
    text += "> (body: " + std::to_string(request.body.size()) + " bytes)\n";
  return text;
}

std::string ResponseHeadText(const kiv::HttpResponse& response) {
  return "< " + Harmless(response.status, true) + "\n" + HeaderLines("< ", response.headers);
}

std::string IncludedHeadText(const ResponseHead& head) {
  std::string line;
  if (!head.version.empty()) {
    line = head.version + " ";
    // HTTP/2 and later have no reason phrase; the status the library gives has one made up.
    if (!head.version.starts_with("HTTP/1")) {
      line += head.status.substr(0, head.status.find(' '));
    } else {
      line += head.status;
    }
  } else {
    line = head.status;
  }
  return Harmless(line, true) + "\n" + HeaderLines("", head.headers) + "\n";
}

// Keeps the bytes read of an error answer's body for error_body().
class Observer::ErrorBody final : public kiv::ResponseBody {
 public:
  // Shares ownership of `kept` but only refers to `mu`, which belongs to the Observer, so the
  // Observer must outlive every body it has wrapped.
  ErrorBody(std::unique_ptr<kiv::ResponseBody> inner, std::shared_ptr<std::string> kept,
            std::mutex& mu)
      : inner_(std::move(inner)), kept_(std::move(kept)), mu_(mu) {}

  kiv::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    kiv::Result<std::size_t> n = inner_->Read(buffer, size);
    // Only the *n bytes actually read are kept; a failed read adds nothing.
    if (n) Keep(std::string_view(buffer, *n));
    return n;
  }
  kiv::Result<std::string> ReadAll() override {
    kiv::Result<std::string> rest = inner_->ReadAll();
    if (rest) Keep(*rest);
    return rest;
  }
  void Close() override { inner_->Close(); }

 private:
  void Keep(std::string_view bytes) {
    std::lock_guard lock(mu_);
    kept_->append(bytes);
  }

  std::unique_ptr<kiv::ResponseBody> inner_;
  const std::shared_ptr<std::string> kept_;
  std::mutex& mu_;
};

kiv::Result<kiv::HttpResponse> Observer::Send(kiv::HttpRequest request) {
  // A header of -H replaces the library's of that name; one given twice is sent twice.
  std::vector<std::string_view> replaced;
  for (const auto& header : extra_.entries()) {
    const std::string& name = header.first;
    // With extra headers "A: 1" and "a: 2", the first replaces the library's value through Set and
    // the second finds "A" in `replaced` and is added, so both are sent.
    const bool seen = std::any_of(replaced.begin(), replaced.end(), [&name](std::string_view n) {
      return kiv::EqualFoldASCII(n, name);
    });
    if (seen) {
      request.headers.Add(name, header.second);
    } else {
      request.headers.Set(name, header.second);
      replaced.push_back(name);
    }
  }
  // Logging comes after the merge, to show the extra headers, and before the move below, which
  // gives the request away. The lock ends with this block, so it is not held during the exchange.
  if (log_ != nullptr) {
    const std::string text = RequestHeadText(request);
    std::lock_guard lock(mu_);
    std::fputs(text.c_str(), log_);
    std::fflush(log_);
  }
  kiv::Result<kiv::HttpResponse> response = inner_->Send(std::move(request));
  // A failed send leaves the head and error body of the previous answer in place.
  if (!response) return response;
  std::lock_guard lock(mu_);
  last_ = {.version = response->version, .status = response->status, .headers = response->headers};
  // A fresh string for each answer: an earlier body still being read keeps its own.
  error_body_ = std::make_shared<std::string>();
  // For a status from 200 to 299 the body stays unwrapped and error_body() gives an empty text; a
  // 304 is wrapped.
  if (response->status_code < 200 || response->status_code > 299) {
    response->body = std::make_unique<ErrorBody>(std::move(response->body), error_body_, mu_);
  }
  if (log_ != nullptr) {
    std::fputs(ResponseHeadText(*response).c_str(), log_);
    std::fflush(log_);
  }
  return response;
}

ResponseHead Observer::last_response() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Returns a copy of what has been read so far, which is incomplete until the caller has read the
// whole body.
std::string Observer::error_body() const {
  std::lock_guard lock(mu_);
  return *error_body_;
}

}  // namespace kiv::cli
