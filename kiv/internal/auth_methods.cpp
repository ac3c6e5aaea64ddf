// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/auth_methods.hpp"

#include <array>

#include "kiv/internal/bearer.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {
namespace {

// Holds the constant tables of credentials and authentication methods, and the lookups over them.
// A row ties a method's public description to the functions that carry it out, so callers go
// through the row's pointers and need no switch on the method. ChosenMethod picks a row by what
// the client holds, RowOf by the method's value. The public functions read kInfos, a copy of the
// descriptions alone, so the internal pointers stay out of their reach.
constexpr Credential kCredentialRows[] = {
    {"access_token", &Client::AccessToken, &ClientSettings::AccessToken, true},
    {"application_key", &Client::AppKey, &ClientSettings::AppKey, true},
    {"application_secret", &Client::AppSecret, &ClientSettings::AppSecret, false},
    {"consumer_key", &Client::ConsumerKey, &ClientSettings::ConsumerKey, true},
    {"client_id", &Client::ClientID, &ClientSettings::ClientID, false},
    {"client_secret", &Client::ClientSecret, &ClientSettings::ClientSecret, false},
};

// The pair comes first because a paired method's first two keys belong together; consumer_key
// stands outside that check.
constexpr std::string_view kSignedKeys[] = {"application_key", "application_secret",
                                            "consumer_key"};
constexpr std::string_view kOAuth2Keys[] = {"client_id", "client_secret"};
constexpr std::string_view kAccessTokenKeys[] = {"access_token"};

// Row order is precedence: a client with both AppKey and AccessToken set is signed, and its access
// token is not used.
constexpr AuthMethodRow kRows[] = {
    {.about = {.Method = AuthMethod::kApplicationKey,
               .Label = "application_key/application_secret",
               .Summary = "signed",
               .Keys = kSignedKeys,
               .Paired = true},
     .pair_message = "invalid authentication config, both application_key and application_secret "
                     "must be given",
     .prepare = nullptr,
     .attach = nullptr,
     .chooser = &Client::AppKey,
     .authenticate = &SignRequest},
    {.about = {.Method = AuthMethod::kOAuth2,
               .Label = "client_id/client_secret",
               .Summary = "OAuth 2.0",
               .Keys = kOAuth2Keys,
               .Paired = true},
     .pair_message = "invalid oauth2 config, both client_id and client_secret must be given",
     .prepare = &FindTokenURL,
     .attach = &AttachTokenSource,
     .chooser = &Client::ClientID,
     .authenticate = &AddOAuth2Token},
    {.about = {.Method = AuthMethod::kAccessToken,
               .Label = "access_token",
               .Summary = "fixed bearer token",
               .Keys = kAccessTokenKeys,
               .Paired = false},
     .pair_message = {},
     .prepare = nullptr,
     .attach = nullptr,
     .chooser = &Client::AccessToken,
     .authenticate = &AddAccessToken},
};

// The public descriptions, copied from the rows.
constexpr auto kInfos = [] {
  // The size follows kRows, so a new row reaches the public list without a change here.
  std::array<AuthMethodInfo, std::size(kRows)> infos{};
  for (std::size_t i = 0; i < infos.size(); ++i) infos[i] = kRows[i].about;
  return infos;
}();

// Returned by reference for a method without a row, so it needs static storage.
constexpr AuthMethodInfo kNoMethod{};

}  // namespace

// constinit makes the compiler reject a run-time initializer, so static initializers in other
// source files can already read both spans.
constinit const std::span<const Credential> kCredentials = kCredentialRows;
constinit const std::span<const AuthMethodRow> kAuthMethods = kRows;

const Error& ErrWouldBlock() {
  // Built on the first call, which C++ makes thread-safe; later calls return the same object.
  static const Error error = Error::New("authentication would wait");
  return error;
}

const AuthMethodRow* ChosenMethod(const Client& client) {
  for (const AuthMethodRow& method : kAuthMethods) {
    // Only the chooser is tested, not the rest of the method's keys: AppKey alone selects signing
    // even while AppSecret is empty.
    if (!(client.*method.chooser).empty()) return &method;
  }
  return nullptr;
}

const AuthMethodRow* RowOf(AuthMethod method) {
  for (const AuthMethodRow& row : kAuthMethods) {
    if (row.about.Method == method) return &row;
  }
  return nullptr;
}

}  // namespace kiv::internal

namespace kiv {

std::span<const AuthMethodInfo> AuthMethods() noexcept {
  return internal::kInfos;
}

const AuthMethodInfo& DescribeAuthMethod(AuthMethod method) noexcept {
  for (const AuthMethodInfo& about : internal::kInfos) {
    if (about.Method == method) return about;
  }
  return internal::kNoMethod;
}

}  // namespace kiv
