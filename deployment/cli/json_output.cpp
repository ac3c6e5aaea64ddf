// SPDX-License-Identifier: Apache-2.0
#include "json_output.hpp"

#include <algorithm>
#include <cstdio>

#include "terminal_text.hpp"

namespace kiv::cli {
namespace {

// Output is handed on in pieces of about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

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

// Gathers output into one bounded buffer; a piece larger than the buffer goes out at once.
class Output {
 public:
  explicit Output(const JSONSink& sink) : sink_(sink) { buffer_.reserve(kPieceBytes); }

  bool ok() const { return ok_; }

  void Put(std::string_view text) {
    if (!ok_) return;
    if (buffer_.size() + text.size() > kPieceBytes) Flush();
    if (text.size() >= kPieceBytes) {
      ok_ = ok_ && sink_(text);
    } else {
      buffer_.append(text);
    }
  }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  void Spaces(std::size_t n) {
    while (n > 0 && ok_) {
      if (buffer_.size() >= kPieceBytes) Flush();
      const std::size_t room = std::min(n, kPieceBytes - buffer_.size());
      buffer_.append(room, ' ');
      n -= room;
    }
  }
  bool Flush() {
    if (ok_ && !buffer_.empty()) ok_ = sink_(buffer_);
    buffer_.clear();
    return ok_;
  }

 private:
  const JSONSink& sink_;
  std::string buffer_;
  bool ok_ = true;
};

// A string token, quotes included, with its controls escaped.
void PutEscaped(Output& out, std::string_view token) {
  std::size_t plain = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < token.size();) {
    const auto byte = static_cast<unsigned char>(token[i]);
    std::size_t length = 1;
    int escaped = -1;  // the code point to write as \u00XX
    if (byte < 0x20 || byte == 0x7f) {
      escaped = byte;
    } else if (byte >= 0x80) {
      length = Utf8SequenceLength(token.substr(i));
      if (length == 0) {
        length = 1;
        if (byte <= 0x9f) escaped = byte;
      } else if (byte == 0xc2 && static_cast<unsigned char>(token[i + 1]) <= 0x9f) {
        escaped = static_cast<unsigned char>(token[i + 1]);
      }
    } else if (byte == '\\') {
      length = 2;  // an escape of the server's own stays as it is
    }
    if (escaped >= 0) {
      out.Put(token.substr(plain, i - plain));
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(escaped));
      out.Put(text);
      plain = i + length;
    }
    i += length;
  }
  out.Put(token.substr(std::min(plain, token.size())));
}

}  // namespace

bool WriteJSON(std::string_view json, JSONStyle style, const JSONSink& sink) {
  Output out(sink);
  std::size_t depth = 0;
  auto new_line = [&] {
    if (!style.indent) return;
    out.Put('\n');
    out.Spaces(2 * depth);
  };
  for (std::size_t i = 0; i < json.size() && out.ok(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // A string, escapes and all, up to its closing quote.
      const std::size_t start = i;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      const std::string_view token = json.substr(start, i + 1 - start);
      if (style.escape_controls) {
        PutEscaped(out, token);
      } else {
        out.Put(token);
      }
    } else if (IsSpace(c)) {
      continue;
    } else if (c == '{' || c == '[') {
      out.Put(c);
      const char close = c == '{' ? '}' : ']';
      if (NextSignificant(json, i) == close) {
        // An empty container stays on one line: "{}", "[]".
        while (json[++i] != close) {
        }
        out.Put(close);
      } else {
        ++depth;
        new_line();
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      new_line();
      out.Put(c);
    } else if (c == ',') {
      out.Put(c);
      new_line();
    } else if (c == ':') {
      out.Put(style.indent ? ": " : ":");
    } else {
      // A number or a literal, up to the next structural character.
      std::size_t end = i;
      while (end < json.size() && !IsSpace(json[end]) &&
             std::string_view(",:[]{}\"").find(json[end]) == std::string_view::npos) {
        ++end;
      }
      out.Put(json.substr(i, end - i));
      i = end - 1;
    }
  }
  out.Put('\n');
  return out.Flush();
}

std::string FormatJSON(std::string_view json, bool pretty) {
  std::string text;
  WriteJSON(json, {.indent = pretty}, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

}  // namespace kiv::cli
