// SPDX-License-Identifier: Apache-2.0
// Removal of user names and passwords from URLs before they reach an error text.
#pragma once

#include <string>
#include <string_view>

namespace kiv::internal {

// `url` without the user information of its authority: "https://u:p@h:1/x" gives "https://h:1/x".
// Works on any bytes, parsed or not; where the scheme is missing or unusual, everything before the
// last "@" of the authority goes ("u:p@h:1" gives "h:1"), so that nothing a URL parser could take
// for a password is kept. An authority that the transport's parser does not take (a password
// holding an unencoded "/", "?", "#", "]", white space or "://", as in "https://u:p/w@h/x") loses
// everything up to the last "@" of the text: no byte of its password remains, whatever it holds,
// at the cost of more of the text when the path holds an "@" too. A text with more than eight
// "@" or "://" (none that a URL needs) keeps its scheme and host only when they parse, and loses
// all after them up to its last "@": the work stays linear in the text's length.
std::string RedactUrl(std::string_view url);

// `text` with the user information removed from every "scheme://" URL in it, for free texts such
// as libcurl's error messages. An authority ends at "/", "?", "#", white space, a quote or an
// angle bracket, none of which a parsed URL holds there. One that does not parse loses everything
// up to the last "@" before that end after which a host follows, or else up to the last "@" of
// the text, so that a password holding white space or a quote does not show either. A text with
// more than eight "@" or "://" loses all from its first authority to its last "@".
std::string RedactUrlsIn(std::string_view text);

// "METHOD \"url\"", the start of every error text of an exchange, whether the request was refused
// before a transfer began or failed in one; the URL without credentials.
std::string RequestPrefix(std::string_view method, std::string_view url);

// How many bytes the redaction has handed to the URL parser on this thread so far: a test bounds
// the work of one call by it.
std::size_t RedactParsedBytesForTesting();

}  // namespace kiv::internal
