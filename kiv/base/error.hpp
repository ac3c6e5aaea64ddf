// SPDX-License-Identifier: Apache-2.0
// Error values of the kiv library and of the configuration file reader below it: every fallible
// operation returns one of these (or a Result holding one) instead of throwing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/base/export.hpp"

namespace kiv {

class Error;

namespace detail {
struct ErrorImpl;
[[noreturn]] KIV_EXPORT void DieOnBadResultAccess(const Error& error);
}  // namespace detail

// An error value: empty (no error) or a text with an optional wrapped cause and an optional
// typed payload (such as APIError). Cheap to copy; immutable once made; safe to share between
// threads.
class [[nodiscard]] KIV_EXPORT Error {
 public:
  // The empty value: no error.
  Error() noexcept = default;

  // An error with this text and no cause.
  static Error New(std::string text);
  // An error whose text is `context`, ": " and the text of `cause`; the cause stays reachable
  // through Unwrap, Is and As. Wrapping the empty value gives an error with `context` alone.
  static Error Wrap(std::string_view context, Error cause);
  // An error whose text is `text` and whose payload is `payload`, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause = {});

  // Whether this is the empty value: no error.
  bool ok() const noexcept { return impl_ == nullptr; }
  // Whether this is an error: `if (kiv::Error e = ...) { ... }`.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The full text, causes included; empty for the empty value.
  const std::string& message() const noexcept;
  // The wrapped cause, or the empty value.
  Error Unwrap() const;
  // True when this error or one of its causes is `target` itself (same origin, not same text).
  bool Is(const Error& target) const noexcept;
  // The payload of type T of this error or of its nearest cause that has one, or nullptr.
  template <class T>
  const T* As() const noexcept;

 private:
  explicit Error(std::shared_ptr<const detail::ErrorImpl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::ErrorImpl> impl_;
};

namespace detail {
struct KIV_EXPORT ErrorImpl {
  ErrorImpl(std::string text_, Error cause_) : text(std::move(text_)), cause(std::move(cause_)) {}
  virtual ~ErrorImpl() = default;
  std::string text;
  Error cause;
};
template <class T>
struct KIV_EXPORT PayloadErrorImpl final : ErrorImpl {
  PayloadErrorImpl(std::string text_, T payload_, Error cause_)
      : ErrorImpl(std::move(text_), std::move(cause_)), payload(std::move(payload_)) {}
  T payload;
};
}  // namespace detail

template <class T>
Error Error::WithPayload(std::string text, T payload, Error cause) {
  return Error(std::make_shared<const detail::PayloadErrorImpl<T>>(
      std::move(text), std::move(payload), std::move(cause)));
}

template <class T>
const T* Error::As() const noexcept {
  for (const detail::ErrorImpl* e = impl_.get(); e != nullptr; e = e->cause.impl_.get()) {
    if (auto* p = dynamic_cast<const detail::PayloadErrorImpl<T>*>(e)) return &p->payload;
  }
  return nullptr;
}

// A value of type T, or the error that prevented it. Test it before use:
//
//   kiv::Result<std::unique_ptr<kiv::Client>> client = kiv::NewEndpointClient("kiv-eu");
//   if (!client) return report(client.error());
//   (*client)->Get(...);
//
// A plain value: as thread-safe as T.
template <class T>
class [[nodiscard]] Result {
 public:
  // A result holding `value`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  // `error` must not be the empty value.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  // Whether it holds a value.
  bool ok() const noexcept { return state_.index() == 0; }
  // ok(): `if (!result) { ... result.error() ... }`.
  explicit operator bool() const noexcept { return ok(); }

  // The error; the empty value when ok().
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  // The value. Calling these on an error is a programming fault and aborts the process.
  T& value() & { return ok() ? std::get<0>(state_) : die(); }
  // The value, as value() says.
  const T& value() const& { return ok() ? std::get<0>(state_) : die(); }
  // The value, moved out, as value() says.
  T&& value() && { return std::move(ok() ? std::get<0>(state_) : die()); }
  // The value's members, as value() says.
  T* operator->() { return &value(); }
  // The value's members, as value() says.
  const T* operator->() const { return &value(); }
  // The value, as value() says.
  T& operator*() & { return value(); }
  // The value, as value() says.
  const T& operator*() const& { return value(); }

 private:
  [[noreturn]] T& die() const { detail::DieOnBadResultAccess(std::get<1>(state_)); }
  std::variant<T, Error> state_;
};

}  // namespace kiv
