// SPDX-License-Identifier: Apache-2.0
// Reading configuration files, or configuration already in memory, into one configuration document.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inifile/document.hpp"
#include "inifile/load_error.hpp"
#include "inifile/source.hpp"
#include "kiv/base/error.hpp"

namespace kiv::inifile {

// A configuration file may hold at most this many bytes (16 MiB, far more than any real one).
// Checked before reading, by the size the file reports, and while reading, by the bytes read,
// since a file may grow meanwhile or report no size at all (as /proc files do). A larger file,
// a sparse one included, fails at once or after at most this many bytes read.
inline constexpr std::size_t maxConfigFileSize = std::size_t{16} << 20;

// An error text shows at most this many bytes of an input line, so that its length stays
// bounded. A longer line is cut before the first UTF-8 sequence that would not fit whole, and the
// cut is marked by "... (N bytes more)" right after the part shown ("... (1 byte more)" for one):
// after the line as it stands for %s, after the closing double quote for %q. A line of at most
// this many bytes, line break included, is shown whole, exactly as read.
inline constexpr std::size_t maxQuotedLineLength = 256;

// The same for the path in "open PATH: ..." and "read PATH: ...", at the length beyond which the
// platform refuses a path (PATH_MAX), so that every path that can be opened is shown whole.
inline constexpr std::size_t maxQuotedPathLength = 4096;

// Reads the files at `paths`, in order, into one new document: a section that several files name
// is one section, and a key that several files give takes the value of the last of them. Every
// loaded document holds the default section "DEFAULT", first in its order. A path that does not
// exist (ENOENT) is skipped. Meant for a non-empty list; with none the document has no sections
// (use emptyConfigDocument instead). Only regular files are read: what is not one (a FIFO, a
// socket, a device, or a symbolic link to one) is not even opened where that can be seen
// beforehand, and is never read from, so no load waits for a writer or reads without end.
//
// Fails, returning no document and opening no further file, with:
// - the platform's error for a failed open, such as "open /etc/kiv.conf: permission denied";
// - "open PATH: not a regular file" for a FIFO, socket or device (a directory opens, and fails
//   at its first read);
// - "read PATH: file larger than 16777216 bytes" for a file past maxConfigFileSize;
// - "BOM: " and the platform's read error when the first read fails, such as
//   "BOM: read /etc: is a directory"; a later read failure as it stands ("read PATH: ...");
// - for a malformed line, one of "unclosed section: %s", "empty section name",
//   "missing closing key quote: %s", "key-value delimiter not found: %s", "empty key name: %s",
//   "error creating new key: empty key name" or "missing closing key quote from %q to %q", where
//   %s is the line, left-trimmed, with its line break, and the two %q are the key line's value
//   text from its opening quote and the last line read; each cut as maxQuotedLineLength says.
// Every such error carries a LoadError with the path and the line number: find it with
// `error.As<LoadError>()`, also in an error that wraps this one.
//
// Each file is read once, front to back, through a fixed buffer; time and memory grow linearly
// with the input, which maxConfigFileSize bounds.
Result<std::unique_ptr<ConfigDocument>> loadConfigFiles(const std::vector<std::string>& paths);

// Reads `source` to its end into `document`, as loadConfigFiles reads each file: the default
// section "DEFAULT" first, then the sections and keys of its lines, a key already present taking
// the new value. `name` stands for the source where a file's path would: it is the Path of the
// LoadError that every error carries.
//
// Fails with the errors of loadConfigFiles for a malformed line, and with the source's error:
// after "BOM: " when its first read fails, as it stands when a later one does (then at line 0).
// On failure the document keeps what the lines before the failure added. The size limit and the
// checks of a file's kind belong to loadConfigFiles: a source in memory has neither, so bounding
// its size is the caller's part. Time and memory grow linearly with the input.
Error parseConfig(ConfigDocument& document, ByteSource& source, std::string_view name);

// A new document holding `bytes`, read by parseConfig as one configuration file named `name`; no
// document on failure. For configuration that is already in memory, as in tests and fuzzing.
Result<std::unique_ptr<ConfigDocument>> loadConfigFromMemory(std::string_view name,
                                                             std::string_view bytes);

}  // namespace kiv::inifile
