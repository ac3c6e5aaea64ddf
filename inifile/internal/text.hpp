// SPDX-License-Identifier: Apache-2.0
// Text handling of the configuration file dialect: Unicode whitespace on UTF-8 bytes. Internal to
// inifile; no promise to users.
#pragma once

#include <string>
#include <string_view>

namespace kiv::inifile::internal {

// The length of the whitespace character (Unicode White_Space) that starts `text`, or 0 when
// `text` does not start with one. Bytes that are not valid UTF-8 are never whitespace.
std::size_t leadingSpaceLength(std::string_view text) noexcept;
// The same for the whitespace character that ends `text`.
std::size_t trailingSpaceLength(std::string_view text) noexcept;

std::string_view trimLeft(std::string_view text) noexcept;
std::string_view trimRight(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

}  // namespace kiv::inifile::internal
