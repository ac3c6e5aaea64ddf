// SPDX-License-Identifier: Apache-2.0
#include "heads.hpp"

#include "masking.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {
namespace {

// Builds the text for the heads of requests and answers, and writes it to the log for the verbose
// logger. The three text functions share one helper for header lines and differ in the prefix they
// pass: "> ", "< " or none. Header values go through ShownHeaderValue, so masking happens before a
// value joins the text.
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
      // Cuts at the first space, so "HTTP/2" with "200 OK" gives "HTTP/2 200"; a status without a
      // space is kept whole, since find then returns npos.
      line += head.status.substr(0, head.status.find(' '));
    } else {
      line += head.status;
    }
  } else {
    line = head.status;
  }
  return Harmless(line, true) + "\n" + HeaderLines("", head.headers) + "\n";
}

void VerboseLogger::LogRequest(const kiv::HttpRequest& request) {
  std::fputs(RequestHeadText(request).c_str(), log_);
  // Flushing here puts the lines out before control returns to the caller.
  std::fflush(log_);
}

void VerboseLogger::LogResponse(const kiv::HttpResponse& response) {
  std::fputs(ResponseHeadText(response).c_str(), log_);
  std::fflush(log_);
}

}  // namespace kiv::cli
