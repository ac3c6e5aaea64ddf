// SPDX-License-Identifier: Apache-2.0
// Options set on a libcurl handle with every result checked.
#pragma once

#include <curl/curl.h>

#include "kiv/error.hpp"

namespace kiv::internal {

// Sets options on an easy handle and keeps the first one that failed. An option that silently
// does not apply (a protocol restriction, a TLS floor, a trust store) would leave a hole, so an
// exchange whose options did not all apply must not start.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  // `value` must have the type libcurl expects for `option`: long, curl_off_t, a pointer or a
  // callback. Does nothing once an option has failed.
  template <class T>
  EasyOptions& Set(CURLoption option, const char* name, T value) {
    if (failed_name_ == nullptr) {
      const CURLcode rc = curl_easy_setopt(easy_, option, value);
      if (rc != CURLE_OK) {
        failed_name_ = name;
        failed_code_ = rc;
      }
    }
    return *this;
  }

  // No error while every option applied; otherwise "cannot set NAME: REASON" for the first one
  // that did not.
  Error error() const;

 private:
  CURL* easy_;
  const char* failed_name_ = nullptr;
  CURLcode failed_code_ = CURLE_OK;
};

}  // namespace kiv::internal

// The option and its name, as EasyOptions::Set takes them.
#define KIV_CURLOPT(option) option, #option
