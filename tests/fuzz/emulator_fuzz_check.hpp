// SPDX-License-Identifier: Apache-2.0
// What must hold for any bytes that reach the emulator as a request over TLS: the parsers refuse
// or accept within their bounds, every request the parsers accept gets a well-formed answer, and
// the emulator's own form and base64 readings agree with the library's on the bytes after the
// head.
// The fuzz target aborts on a broken property; emulator_tests runs the same check on the corpus.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "decoding.hpp"
#include "http_message.hpp"
#include "kiv/internal/form.hpp"
#include "provider.hpp"

namespace kiv::fuzz {

// Splits the input at the first blank line into a head and the bytes after it, then takes them
// through decoders, head parser, body length, provider and serializer, each step using what the
// earlier ones accepted. A refused head or length is a valid outcome and ends the check early. One
// provider serves every call in the process, so any state it keeps carries over from one input to
// the next.
inline std::string CheckEmulatorRequest(std::string_view input) {
  using namespace kiv::emulator;
  // Built once, on the first call; the fixed clock gives the provider the same time in each run,
  // so a kept input replays under the same time.
  static Provider provider([] {
    ProviderSettings s;
    s.credentials = {.application_key = "app-key",
                     .application_secret = "secret",
                     .consumer_key = "consumer",
                     .client_id = "id",
                     .client_secret = "s3cret",
                     .access_token = "fixed-token"};
    s.servers = {"alpha", "beta"};
    s.clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    };
    return s;
  }());

  // Without a blank line the whole input is the head and the rest is empty. With "A\r\n\r\nBC",
  // end is 1, the head is "A" and the rest starts at 5, "BC".
  const std::size_t end = input.find("\r\n\r\n");
  const std::string_view head = input.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? "" : input.substr(end + 4);

  const Result<std::string> decoded = Base64Decode(rest);
  // Four base64 characters carry at most three bytes. Dividing first leaves a partial group
  // uncounted: 8 characters allow 6 bytes, 7 allow only 3.
  if (decoded && decoded->size() > rest.size() / 4 * 3) {
    return "base64 decoded to more bytes than it can";
  }
  const Result<std::string> library_decoded = kiv::internal::Base64Decode(rest);
  if (decoded.ok() != library_decoded.ok() || (decoded && *decoded != *library_decoded)) {
    return "the emulator and the library read base64 differently";
  }
  const auto form = ParseForm(rest);
  const auto library_form = kiv::internal::ParseForm(rest);
  if (form.ok() != library_form.ok() || (form && *form != *library_form) ||
      (!form && form.error().message() != library_form.error().message())) {
    return "the emulator and the library read a form differently";
  }

  Result<Request> request = ParseRequestHead(head);
  if (!request) {
    const MessageFault* fault = request.error().As<MessageFault>();
    if (fault == nullptr || fault->status < 400 || fault->status > 599) {
      return "a refused head carries no error status";
    }
    return {};
  }
  if (request->method.empty() || request->target.empty()) return "accepted an empty method/target";
  if (request->headers.size() > kMaxHeaders) return "accepted too many headers";
  if (request->version == "HTTP/1.1" && request->HeaderCount("Host") != 1) {
    return "accepted HTTP/1.1 without exactly one Host";
  }
  Result<std::size_t> length = BodyLength(*request);
  if (!length) return {};
  if (*length > kMaxBodyBytes) return "accepted a body beyond the bound";
  // substr stops at the end of the input, so a declared length of 10 with 3 bytes present gives a
  // 3-byte body; bytes past the length are dropped.
  request->body = std::string(rest.substr(0, *length));

  const Response response = provider.Handle(*request, "qid");
  if (response.stall) return {};  // no answer is ever written
  if (response.status < 200 || response.status > 599) return "answer status out of range";
  if (FindHeader(response.headers, "X-Kiv-QueryID") != "qid") return "answer without the query id";
  const std::string wire = SerializeResponse(response);
  // Must come before the JSON check, because the empty body of a 204 would not parse.
  if (response.status == 204) {
    if (!response.body.empty() || wire.find("\r\nContent-Length:") != std::string::npos ||
        !wire.ends_with("\r\n\r\n")) {
      return "a 204 answer with content or a length";
    }
    return {};
  }
  // The false argument turns a parse failure into a discarded value instead of an exception.
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) return "answer body is not JSON: " + response.body;
  const bool token_path = request->Path() == "/auth/oauth2/token";
  if (response.status >= 400 && !token_path &&
      !(body.is_object() && body.contains("class") && body["class"].is_string() &&
        body.contains("message") && body["message"].is_string())) {
    return "API error answer without class and message: " + response.body;
  }
  // The line breaks on both sides of the length make it match as a whole, so 12 cannot pass for
  // 123.
  if (!wire.starts_with("HTTP/1.1 ") ||
      wire.find("\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n") ==
          std::string::npos ||
      !wire.ends_with("\r\n\r\n" + response.body)) {
    return "answer does not serialize as HTTP/1.1";
  }
  return {};
}

}  // namespace kiv::fuzz
