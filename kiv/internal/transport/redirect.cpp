// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/redirect.hpp"

#include "kiv/base/quote.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/redact.hpp"

namespace kiv::internal {
// Takes a request from a redirect answer to its next hop. ResolveLocation makes the Location
// absolute, CheckRedirect judges that URL against the one that sent it, and PrepareRedirect
// rewrites the request in place. PrepareRedirect refuses nothing itself, so CheckRedirect has to
// pass first.
bool IsRedirectStatus(int status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> ResolveLocation(const std::string& from, const std::string& location) {
  UrlPtr url = ParseUrl(from);
  if (!url) return Error::New("invalid URL");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return Error::New("failed to parse Location header " + Quote(RedactUrl(location)) + ": " +
                      curl_url_strerror(rc));
  }
  char* value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::string();
  }
  // The buffer belongs to libcurl, so it is copied before curl_free.
  std::string text(value);
  curl_free(value);
  return text;
}

Error CheckRedirect(const std::string& from_url, const std::string& target, bool cross_origin) {
  const std::optional<Origin> from = OriginOf(from_url);
  const std::optional<Origin> to = OriginOf(target);
  const std::string shown = Quote(RedactUrl(target));
  if (!from || !to) return Error::New("invalid redirect target " + shown);
  // Tested apart from `cross_origin`, so that flag cannot permit leaving HTTPS.
  if (from->scheme == "https" && to->scheme != "https") {
    return Error::New("redirect from https to " + to->scheme + " " + shown + " refused");
  }
  if (*from != *to && !cross_origin) {
    return Error::New("redirect to another origin " + shown + " not followed");
  }
  return {};
}

void PrepareRedirect(HttpRequest& request, int status, std::string target) {
  const bool keeps_body = status == 307 || status == 308;
  if (!keeps_body) {
    // A PUT answered with 303 becomes GET; with 302 it stays PUT but loses its body.
    if (status == 303 ? request.method != "HEAD" : request.method == "POST") {
      request.method = "GET";
    }
    request.body.clear();
    // These two describe the body just cleared.
    request.headers.Del("Content-Type");
    request.headers.Del("Content-Length");
  }
  const std::optional<Origin> from = OriginOf(request.url);
  const std::optional<Origin> to = OriginOf(target);
  // An origin that cannot be read counts as different. The comparison needs the old request.url,
  // so that is replaced last.
  if (!from || !to || *from != *to) {
    // Credentials meant for one origin are not handed to another, nor back later.
    for (std::string_view name : kCredentialHeaders) request.headers.Del(name);
    for (std::string_view name : {"Cookie", "Cookie2", "Www-Authenticate"}) {
      request.headers.Del(name);
    }
  }
  request.url = std::move(target);
}

}  // namespace kiv::internal
