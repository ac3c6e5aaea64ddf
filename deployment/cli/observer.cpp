// SPDX-License-Identifier: Apache-2.0
#include "observer.hpp"

#include "masking.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {
namespace {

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
  return Harmless(head.status, true) + "\n" + HeaderLines("", head.headers) + "\n";
}

void Observer::LogRequest(const kiv::HttpRequest& request) {
  if (log_ == nullptr) return;
  const std::string text = RequestHeadText(request);
  std::lock_guard lock(mu_);
  std::fputs(text.c_str(), log_);
  std::fflush(log_);
}

void Observer::LogResponse(const kiv::HttpResponse& response) {
  std::lock_guard lock(mu_);
  last_ = {.status = response.status, .headers = response.headers};
  if (log_ == nullptr) return;
  std::fputs(ResponseHeadText(response).c_str(), log_);
  std::fflush(log_);
}

ResponseHead Observer::last_response() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace kiv::cli
