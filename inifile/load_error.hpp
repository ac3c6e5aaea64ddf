// SPDX-License-Identifier: Apache-2.0
// Where loading the configuration files failed, carried by the loader's errors beside their text.
#pragma once

#include <string>

#include "kiv/base/export.hpp"

namespace kiv::inifile {

// The file and line of a failed load. Every error of the configuration loader carries one, also
// once wrapped (as client creation wraps it in "cannot load configuration: ..."); find it with
// `error.As<kiv::inifile::LoadError>()`. The error's text stays what it is and names neither.
//
// The text of a malformed line ends with that line as read (loader.hpp), for a quoted value that
// is never closed with its first and last lines, and so shows whatever they hold: a credential
// too, as a secret written without its "=", a secret wrapped onto a line of its own, or the lines
// of a quoted secret would. A program that shows the text where others may see it can name Path
// and Line and leave the quoted part out; the kiv command does so.
struct KIV_EXPORT LoadError {
  std::string Path{};  // the file's path, as the loader was given it
  // The 1-based number of the offending line: for a key whose value spans several lines, the
  // line of the key. 0 when the failure concerns the file as a whole: opening it, its kind or
  // size, or reading it.
  int Line = 0;

  friend bool operator==(const LoadError&, const LoadError&) = default;
};

}  // namespace kiv::inifile
