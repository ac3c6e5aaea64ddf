// SPDX-License-Identifier: Apache-2.0
#include "json_output.hpp"

namespace kiv::cli {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next character after `i` that is not white space, or '\0' at the end.
char NextSignificant(std::string_view json, std::size_t i) {
  for (++i; i < json.size(); ++i) {
    if (!IsSpace(json[i])) return json[i];
  }
  return '\0';
}

}  // namespace

std::string FormatJSON(std::string_view json, bool pretty) {
  std::string out;
  out.reserve(json.size() + json.size() / 4 + 1);
  std::size_t depth = 0;
  auto new_line = [&] {
    if (!pretty) return;
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // A string, escapes and all, up to its closing quote.
      const std::size_t start = i;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      out.append(json.substr(start, i + 1 - start));
    } else if (IsSpace(c)) {
      continue;
    } else if (c == '{' || c == '[') {
      out += c;
      const char close = c == '{' ? '}' : ']';
      if (NextSignificant(json, i) == close) {
        // An empty container stays on one line: "{}", "[]".
        while (json[++i] != close) {
        }
        out += close;
      } else {
        ++depth;
        new_line();
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      new_line();
      out += c;
    } else if (c == ',') {
      out += c;
      new_line();
    } else if (c == ':') {
      out += pretty ? ": " : ":";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace kiv::cli
