// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace kiv {

namespace {
// Builds errors as shared, immutable nodes that each own their text and their cause. Wrapping
// copies the cause's text into the new node, so message() needs no walk, while Unwrap and Is
// follow the chain.
const std::string kNoText;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const detail::ErrorImpl>(std::move(text), Error()));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  if (cause) {
    text += ": ";
    text += cause.message();
  }
  return Error(std::make_shared<const detail::ErrorImpl>(std::move(text), std::move(cause)));
}

// The reference stays valid only while some Error still shares the node.
const std::string& Error::message() const noexcept {
  return impl_ ? impl_->text : kNoText;
}

Error Error::Unwrap() const {
  return impl_ ? impl_->cause : Error();
}

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  for (const detail::ErrorImpl* e = impl_.get(); e != nullptr; e = e->cause.impl_.get()) {
    // Compares node addresses, so a copy matches but a separate error with equal text does not.
    if (e == target.impl_.get()) return true;
  }
  return false;
}

void detail::DieOnBadResultAccess(const Error& error) {
  std::fprintf(stderr, "kiv: value of a failed Result accessed: %s\n", error.message().c_str());
  std::abort();
}

}  // namespace kiv
