// SPDX-License-Identifier: Apache-2.0
// The command line as GNU tools and gh read it (glibc's getopt_long): short options and their
// long forms, "--opt=value" and "--opt value", options after operands, "--" to end options.
#pragma once

#include <getopt.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/error.hpp"

namespace kiv::cli {

struct ParsedOption {
  int id = 0;  // the `val` of its entry in the long options, or its short letter
  std::string value;
  std::string spelled;  // as given, for messages: "-X", "--method"
};

struct ParsedArguments {
  std::vector<ParsedOption> options;  // in the order given
  std::vector<std::string> operands;
};

// The options of `kiv api` and `kiv config`, which --help, kiv(1) and the completions list. An
// option without a short form has one of these ids.
enum LongOnlyOption : int {
  kDataOption = 256,
  kInputOption,
  kEndpointOption,
  kNoAuthOption,
  kRetryOption,
  kSilentOption,
  // Known only to be refused with its reason: gh api's --paginate follows pages of a convention
  // that the Kiv API does not have. Neither --help nor the completions offer it.
  kPaginateOption
};
extern const option kApiOptions[];
extern const char* const kApiShortOptions;
extern const option kConfigOptions[];
extern const char* const kConfigShortOptions;

// Parses `args` (what follows the subcommand's name) with `short_options` (getopt's syntax) and
// `long_options` (ended by a zero entry). Errors, which are usage errors: "unknown option "-c"",
// "--include takes no value", "--method needs a value".
kiv::Result<ParsedArguments> ParseArguments(std::span<const std::string_view> args,
                                            const char* short_options, const option* long_options);

}  // namespace kiv::cli
