// SPDX-License-Identifier: Apache-2.0
// The loader reads untrusted files of up to 16 MiB, so what matters is that every input takes
// time and memory linear in its size, with simple code; raw speed does not. Each file is read
// once through one fixed buffer. A line is handed out as a view into that buffer and looked at
// by a bounded number of scans (memchr for its line feed, one search each for a delimiter, a
// quote or a comment). Only what spans several lines (a multi-line or continued value, a line
// longer than the buffer) is gathered in a string, appended to line by line and never scanned
// again from its start. Every error carries the file and line it happened at.
#include "inifile/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>

#include "inifile/internal/text.hpp"
#include "inifile/load_error.hpp"
#include "kiv/base/internal/errno_text.hpp"
#include "kiv/base/quote.hpp"

namespace kiv::inifile {
namespace {

using internal::trim;
using internal::trimLeft;
using internal::trimRight;

constexpr std::size_t kReadBufferSize = 64 * 1024;
// Quotes are these views, never views of a line, which further reads may write over.
constexpr std::string_view kTripleQuote = R"(""")";
constexpr std::string_view kDoubleQuote = "\"";
constexpr std::string_view kBackquote = "`";

// The part of `text` that an error text shows: at most `limit` bytes, cut before a UTF-8
// sequence that would not fit whole, and the number of bytes left out.
struct Excerpt {
  std::string_view shown;
  std::size_t omitted;
};

Excerpt excerpt(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return {text, 0};
  std::size_t cut = limit;
  // A sequence has at most three continuation bytes (10xxxxxx) after its first byte.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return {text.substr(0, cut), text.size() - cut};
}

void appendOmitted(std::string& out, std::size_t omitted) {
  if (omitted == 0) return;
  out += "... (";
  out += std::to_string(omitted);
  out += omitted == 1 ? " byte more)" : " bytes more)";
}

// `text` as it stands (%s), cut after `limit` bytes.
void appendCut(std::string& out, std::string_view text, std::size_t limit) {
  const Excerpt part = excerpt(text, limit);
  out += part.shown;
  appendOmitted(out, part.omitted);
}

// `text` as a quoted literal (%q), cut after maxQuotedLineLength bytes; the mark of the cut
// follows the closing quote, so that it cannot be taken for input.
void appendQuotedCut(std::string& out, std::string_view text) {
  const Excerpt part = excerpt(text, maxQuotedLineLength);
  out += Quote(part.shown);
  appendOmitted(out, part.omitted);
}

// "OPERATION PATH: DESCRIPTION". A path longer than the platform takes (PATH_MAX) can only fail
// to open, and is cut like a line.
Error fileError(std::string_view operation, const std::string& path, std::string_view description) {
  std::string text(operation);
  text += ' ';
  appendCut(text, path, maxQuotedPathLength);
  text += ": ";
  text += description;
  return Error::New(std::move(text));
}

Error platformError(std::string_view operation, const std::string& path, int errnum) {
  return fileError(operation, path, kiv::internal::ErrnoText(errnum));
}

Error tooLarge(const std::string& path) {
  return fileError("read", path,
                   "file larger than " + std::to_string(maxConfigFileSize) + " bytes");
}

// The first `a` or `b` in `text` at or after `from`. Two bounded memchr calls are much faster on
// long lines than find_first_of, which libstdc++ runs as one memchr per byte of the text.
std::size_t findEither(std::string_view text, char a, char b, std::size_t from = 0) noexcept {
  if (from >= text.size()) return std::string_view::npos;
  const char* const start = text.data() + from;
  const std::size_t length = text.size() - from;
  const auto* first = static_cast<const char*>(std::memchr(start, a, length));
  const std::size_t before = first != nullptr ? static_cast<std::size_t>(first - start) : length;
  if (const auto* other = static_cast<const char*>(std::memchr(start, b, before))) {
    return from + static_cast<std::size_t>(other - start);
  }
  return first != nullptr ? from + before : std::string_view::npos;
}

// A malformed line: the message, ": " and the line as it stands, cut after
// maxQuotedLineLength bytes.
Error lineError(std::string_view message, std::string_view line) {
  std::string text(message);
  text += ": ";
  appendCut(text, line, maxQuotedLineLength);
  return Error::New(std::move(text));
}

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(-1); }
  int get() const noexcept { return fd_; }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An open file, read up to maxConfigFileSize bytes. The descriptor stays the caller's.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, const std::string& path) noexcept : fd_(fd), path_(path) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    ssize_t got;
    do {
      got = ::read(fd_, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return platformError("read", path_, errno);
    // Whatever size the file reported before: it may have grown, or not told.
    total_ += static_cast<std::size_t>(got);
    if (total_ > maxConfigFileSize) return tooLarge(path_);
    return static_cast<std::size_t>(got);
  }

 private:
  const int fd_;
  const std::string& path_;
  std::size_t total_ = 0;  // bytes read from the file
};

// Reads a source front to back through a fixed buffer, handing out lines. A line is the bytes up
// to and including the next line feed, or the rest of the input at its end.
class LineReader {
 public:
  explicit LineReader(ByteSource& source)
      : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)) {}

  // The first `count` bytes not yet handed out, or fewer when the input holds fewer.
  Error peek(std::size_t count, std::string_view& bytes) {
    while (end_ - begin_ < count && !exhausted_) {
      if (Error error = fill()) return error;
    }
    bytes = std::string_view(buffer_.get() + begin_, std::min(count, end_ - begin_));
    return {};
  }

  void skip(std::size_t count) noexcept { begin_ += std::min(count, end_ - begin_); }

  // The next line, in place where it can be: valid until the next call of the reader. Reaching
  // the end of the input sets atEnd(); the bytes read up to it, possibly none, are the last line.
  Error nextLine(std::string_view& line) {
    std::size_t scanned = 0;  // bytes from begin_ on that hold no line feed
    for (;;) {
      const char* start = buffer_.get() + begin_;
      if (const void* feed = std::memchr(start + scanned, '\n', end_ - begin_ - scanned)) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1;
        line = std::string_view(start, length);
        begin_ += length;
        countLine();
        return {};
      }
      scanned = end_ - begin_;
      if (exhausted_) {
        line = std::string_view(start, scanned);
        begin_ = end_;
        atEnd_ = true;
        countLine();
        return {};
      }
      if (scanned == kReadBufferSize) {
        // A line longer than the buffer is gathered in a string of its own.
        long_.assign(start, scanned);
        begin_ = end_;
        if (Error error = appendLine(long_)) return error;
        line = long_;
        return {};
      }
      if (Error error = fill()) return error;
    }
  }

  // Appends the next line to `out`. Reaching the end of the input sets atEnd(); the bytes read
  // up to it, possibly none, are the last line.
  Error appendLine(std::string& out) {
    for (;;) {
      if (begin_ < end_) {
        const char* start = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        if (const void* feed = std::memchr(start, '\n', available)) {
          const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1;
          out.append(start, length);
          begin_ += length;
          countLine();
          return {};
        }
        out.append(start, available);
        begin_ = end_;
      }
      if (exhausted_) {
        atEnd_ = true;
        countLine();
        return {};
      }
      if (Error error = fill()) return error;
    }
  }

  bool atEnd() const noexcept { return atEnd_; }
  // The number of lines handed out so far: the 1-based number of the last one.
  int lines() const noexcept { return lines_; }
  // A read of the source failed.
  bool failed() const noexcept { return failed_; }

 private:
  // Input in memory has no size limit: past INT_MAX lines, every line counts as line INT_MAX.
  void countLine() noexcept {
    if (lines_ < std::numeric_limits<int>::max()) ++lines_;
  }

  // Reads more bytes after those still buffered.
  Error fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const Result<std::size_t> got =
        source_.read(std::span(buffer_.get() + end_, kReadBufferSize - end_));
    if (!got.ok()) {
      failed_ = true;
      return got.error();
    }
    if (got.value() == 0) exhausted_ = true;
    end_ += got.value();
    return {};
  }

  ByteSource& source_;
  const std::unique_ptr<char[]> buffer_;  // kReadBufferSize bytes
  std::size_t begin_ = 0;                 // buffer_[begin_, end_) is read but not handed out
  std::size_t end_ = 0;
  bool exhausted_ = false;  // a read found the end of the input
  bool atEnd_ = false;      // a line reached the end of the input
  bool failed_ = false;
  int lines_ = 0;
  std::string long_;  // a line longer than the buffer
};

// Reads the lines of one source into the document.
class FileParser {
 public:
  FileParser(ConfigDocument& document, LineReader& reader) : document_(document), reader_(reader) {}

  Error run() {
    if (Error error = skipByteOrderMark()) return Error::Wrap("BOM", std::move(error));
    section_ = document_.addSection(ConfigDocument::defaultSectionName).value();
    autoNumber_ = 1;
    while (!reader_.atEnd()) {
      std::string_view line;
      if (Error error = reader_.nextLine(line)) return error;
      statementLine_ = reader_.lines();
      line = trimLeft(line);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (Error error = line.front() == '[' ? parseHeader(line) : parseKeyLine(line)) return error;
    }
    return {};
  }

  // The number of the line that the loop read last, so the first line of a key whose value
  // spans several; 0 before the first.
  int statementLine() const noexcept { return statementLine_; }

 private:
  // A UTF-16 mark of either byte order, or the UTF-8 mark, is dropped; nothing is converted.
  Error skipByteOrderMark() {
    std::string_view head;
    if (Error error = reader_.peek(2, head)) return error;
    if (head == "\xFE\xFF" || head == "\xFF\xFE") {
      reader_.skip(2);
    } else if (head == "\xEF\xBB") {
      if (Error error = reader_.peek(3, head)) return error;
      if (head == "\xEF\xBB\xBF") reader_.skip(3);
    }
    return {};
  }

  Error parseHeader(std::string_view line) {
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) {
      return lineError("unclosed section", line);
    }
    Result<ConfigSection*> section = document_.addSection(line.substr(1, close - 1));
    if (!section.ok()) return section.error();
    section_ = section.value();
    autoNumber_ = 1;
    return {};
  }

  Error parseKeyLine(std::string_view line) {
    std::string_view quote;
    if (line.starts_with(kTripleQuote) && line.size() > 2 * kTripleQuote.size()) {
      quote = kTripleQuote;
    } else if (line.front() == '"') {
      quote = kDoubleQuote;
    } else if (line.front() == '`') {
      quote = kBackquote;
    }

    std::string_view name;
    std::size_t delimiter;
    if (!quote.empty()) {
      const std::size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return lineError("missing closing key quote", line);
      }
      name = trim(line.substr(quote.size(), close - quote.size()));
      delimiter = findEither(line, '=', ':', close + quote.size());
      if (delimiter == std::string_view::npos) {
        return lineError("key-value delimiter not found", line);
      }
    } else {
      delimiter = findEither(line, '=', ':');
      if (delimiter == std::string_view::npos) {
        return lineError("key-value delimiter not found", line);
      }
      if (delimiter == 0) return lineError("empty key name", line);
      name = trim(line.substr(0, delimiter));
    }

    if (name == "-") {
      numbered_[0] = '#';
      const auto written =
          std::to_chars(numbered_ + 1, numbered_ + sizeof numbered_, autoNumber_++);
      name = std::string_view(numbered_, static_cast<std::size_t>(written.ptr - numbered_));
    }

    std::string_view value;
    if (Error error = readValue(line.substr(delimiter + 1), name, value)) return error;
    return section_->setKey(name, value).error();
  }

  // Takes the value of a key line from `text`, the rest of the line after the delimiter, reading
  // further lines for a multi-line or continued value. `value` is then valid until the next line
  // is read; so is `name`, which is kept apart first when further lines are read.
  Error readValue(std::string_view text, std::string_view& name, std::string_view& value) {
    text = trimLeft(text);
    value = {};
    if (text.empty()) return {};

    std::string_view quote;
    if (text.starts_with(kTripleQuote) && text.size() > kTripleQuote.size()) {
      quote = kTripleQuote;
    } else if (text.front() == '`') {
      quote = kBackquote;
    }
    if (!quote.empty()) {
      const std::string_view inside = text.substr(quote.size());
      const std::size_t close = inside.rfind(quote);
      if (close != std::string_view::npos) {
        value = inside.substr(0, close);
        return {};
      }
      keepName(name);
      value = value_;
      return readMultiLineValue(text, quote, value);
    }

    value = trimRight(text);
    if (value.back() == '\\') {
      keepName(name);
      return readContinuedValue(value, value);
    }
    if (const std::size_t comment = findEither(value, '#', ';');
        comment != std::string_view::npos) {
      value = trimRight(value.substr(0, comment));
    }
    for (const char enclosing : {'\'', '"'}) {
      if (value.size() >= 2 && value.front() == enclosing && value.back() == enclosing &&
          value.find(enclosing, 1) == value.size() - 1) {
        value = value.substr(1, value.size() - 2);
        break;
      }
    }
    return {};
  }

  // The name of a key line, kept apart before further lines are read over the line.
  void keepName(std::string_view& name) {
    name_.assign(name);
    name = name_;
  }

  // Lines are appended straight to the value, so nothing but the value is held. `firstText` is
  // the key line's text from the opening quote on; the key line may be read over meanwhile, so
  // the error text takes it from the value's start.
  Error readMultiLineValue(std::string_view firstText, std::string_view quote,
                           std::string_view& value) {
    const std::size_t firstLength = firstText.size() - quote.size();
    value_.assign(firstText.substr(quote.size()));
    for (;;) {
      const std::size_t lineStart = value_.size();
      if (Error error = reader_.appendLine(value_)) return error;
      const std::string_view line = std::string_view(value_).substr(lineStart);
      if (const std::size_t close = line.rfind(quote); close != std::string_view::npos) {
        value_.resize(lineStart + close);
        value = value_;
        return {};
      }
      if (reader_.atEnd()) {
        std::string message = "missing closing key quote from ";
        std::string first(quote);
        first.append(value_, 0, firstLength);
        appendQuotedCut(message, first);
        message += " to ";
        appendQuotedCut(message, line);
        return Error::New(std::move(message));
      }
    }
  }

  // `first` is the trimmed value text, ending in the backslash that continues it.
  Error readContinuedValue(std::string_view first, std::string_view& value) {
    value_.assign(first.substr(0, first.size() - 1));
    while (!reader_.atEnd()) {
      std::string_view next;
      if (Error error = reader_.nextLine(next)) return error;
      const std::string_view part = trim(next);
      if (part.empty()) break;
      value_ += part;
      if (value_.back() != '\\') break;
      value_.pop_back();
    }
    value = value_;
    return {};
  }

  ConfigDocument& document_;
  LineReader& reader_;
  ConfigSection* section_ = nullptr;
  int autoNumber_ = 1;
  int statementLine_ = 0;
  std::string name_;   // the name of a key whose value spans several lines
  char numbered_[16];  // the name of an auto-numbered key: "#" and at most 10 digits
  std::string value_;  // a value that spans several lines
};

// `error`, its text unchanged, carrying the file and line where it happened.
Error located(const Error& error, std::string_view path, int line) {
  return Error::WithPayload(error.message(), LoadError{std::string(path), line});
}

// Only regular files and directories (which fail at their first read, as a read error) are
// read. A FIFO, a socket or a device could block, never end, or act on being opened.
bool readable(const struct stat& status) noexcept {
  return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

Error notRegular(const std::string& path) {
  return fileError("open", path, "not a regular file");
}

// Opens `path` for reading into `file`. Never waits: the open does not block, and what it
// opened must be readable(). Sets `missing` for ENOENT.
Error openConfigFile(const std::string& path, FileDescriptor& file, bool& missing) {
  missing = false;
  // The platform would read such a path only up to its first NUL: another file.
  if (path.find('\0') != std::string::npos) return platformError("open", path, EINVAL);
  // Looked at before opening, so that a device is not even opened. A failure here is left to
  // the open, which reports it as it always has.
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && !readable(status)) return notRegular(path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    missing = errno == ENOENT;
    return platformError("open", path, errno);
  }
  file.reset(fd);
  // The path may name something else by now.
  if (::fstat(fd, &status) != 0) return platformError("fstat", path, errno);
  if (!readable(status)) return notRegular(path);
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > maxConfigFileSize) {
    return tooLarge(path);
  }
  return {};
}

}  // namespace

Error parseConfig(ConfigDocument& document, ByteSource& source, std::string_view name) {
  LineReader reader(source);
  FileParser parser(document, reader);
  const Error error = parser.run();
  if (!error) return {};
  // A failed read concerns the whole input, not the line that was being read.
  return located(error, name, reader.failed() ? 0 : parser.statementLine());
}

namespace {

// A load that cannot allocate ends like one that meets a fault, with the document built so far
// gone before the error is made.
template <class Load>
Result<std::unique_ptr<ConfigDocument>> withinMemory(const Load& load) {
  try {
    return load();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error::New("out of memory");
}

Result<std::unique_ptr<ConfigDocument>> loadFiles(const std::vector<std::string>& paths) {
  std::unique_ptr<ConfigDocument> document = newConfigDocument();
  for (const std::string& path : paths) {
    FileDescriptor file;
    bool missing = false;
    if (Error error = openConfigFile(path, file, missing)) {
      if (!missing) return located(error, path, 0);
      (void)document->addSection(ConfigDocument::defaultSectionName);
      continue;
    }
    FileSource source(file.get(), path);
    if (Error error = parseConfig(*document, source, path)) return error;
  }
  return document;
}

}  // namespace

Result<std::unique_ptr<ConfigDocument>> loadConfigFromMemory(std::string_view name,
                                                             std::string_view bytes) {
  return withinMemory([&]() -> Result<std::unique_ptr<ConfigDocument>> {
    std::unique_ptr<ConfigDocument> document = newConfigDocument();
    MemorySource source(bytes);
    if (Error error = parseConfig(*document, source, name)) return error;
    return document;
  });
}

Result<std::unique_ptr<ConfigDocument>> loadConfigFiles(const std::vector<std::string>& paths) {
  return withinMemory([&] { return loadFiles(paths); });
}

}  // namespace kiv::inifile
