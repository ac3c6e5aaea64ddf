// SPDX-License-Identifier: Apache-2.0
#include "arguments.hpp"

#include <string>

#include "kiv/quote.hpp"

namespace kiv::cli {
namespace {

// The long option that `arg` ("--name" or "--name=value") names exactly or, as getopt_long
// allows, by an unambiguous prefix.
const option* FindLong(std::string_view arg, const option* long_options) {
  if (!arg.starts_with("--")) return nullptr;
  std::string_view name = arg.substr(2);
  // Without a '=', find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('='));
  const option* found = nullptr;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    // An exact name wins at once, even when an earlier entry already matched as a prefix.
    if (name == o->name) return o;
    if (!name.empty() && std::string_view(o->name).starts_with(name)) {
      // A second prefix match makes the name ambiguous, so nothing is named: in kApiOptions "--in"
      // fits both "input" and "include" and gives nullptr, while "--inp" gives "input".
      if (found != nullptr) return nullptr;
      found = o;
    }
  }
  return found;
}

}  // namespace

// An option with a short form carries its letter as `val`, so both spellings reach the caller
// under one id. The zero entry must stay last, as FindLong and getopt_long stop there.
const option kApiOptions[] = {
    {"method", required_argument, nullptr, 'X'},
    {"data", required_argument, nullptr, kDataOption},
    {"input", required_argument, nullptr, kInputOption},
    {"raw-field", required_argument, nullptr, 'f'},
    {"field", required_argument, nullptr, 'F'},
    {"header", required_argument, nullptr, 'H'},
    {"endpoint", required_argument, nullptr, kEndpointOption},
    {"no-auth", no_argument, nullptr, kNoAuthOption},
    {"include", no_argument, nullptr, 'i'},
    {"silent", no_argument, nullptr, kSilentOption},
    {"retry", required_argument, nullptr, kRetryOption},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"paginate", no_argument, nullptr, kPaginateOption},
    {nullptr, 0, nullptr, 0},
};
// A colon after a letter means that it takes a value, which has to agree with the long form's
// entry in kApiOptions.
const char* const kApiShortOptions = "X:f:F:H:ivh";

const option kConfigOptions[] = {
    {"endpoint", required_argument, nullptr, kEndpointOption},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
const char* const kConfigShortOptions = "h";

kiv::Result<ParsedArguments> ParseArguments(std::span<const std::string_view> args,
                                            const char* short_options, const option* long_options) {
  // getopt_long permutes its argv: it works on copies.
  std::vector<std::string> texts = {"kiv"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `texts`, which must be complete by now: growing it later could move the
  // strings and leave argv dangling.
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  const std::string optstring = std::string(":") + short_options;  // ':' for a missing value

  ParsedArguments parsed;
  optind = 0;  // starts glibc's parser afresh
  // Keeps getopt_long from printing messages of its own; failures go back as errors instead.
  opterr = 0;
  for (;;) {
    // Stays -1 for a short option, which is how `spelled` is chosen below; an abbreviated "--meth"
    // is recorded as "--method".
    int index = -1;
    const int id = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), optstring.c_str(),
                               long_options, &index);
    if (id == -1) break;
    if (id != '?' && id != ':') {
      parsed.options.push_back({.id = id,
                                .value = optarg != nullptr ? optarg : "",
                                .spelled = index >= 0 ? "--" + std::string(long_options[index].name)
                                                      : std::string("-") + static_cast<char>(id)});
      continue;
    }
    // The argument that failed: a long option is always all of one.
    const std::string_view arg = optind >= 2 ? argv[optind - 1] : "";
    if (arg.starts_with("--")) {
      const option* named = FindLong(arg, long_options);
      if (named != nullptr && id == ':') {
        return kiv::Error::New("--" + std::string(named->name) + " needs a value");
      }
      if (named != nullptr && named->has_arg == no_argument && arg.find('=') != arg.npos) {
        return kiv::Error::New("--" + std::string(named->name) + " takes no value");
      }
      // Cut at '=' so that the value is not repeated in the message. An ambiguous prefix ends here
      // too.
      return kiv::Error::New("unknown option " + kiv::Quote(arg.substr(0, arg.find('='))));
    }
    const std::string letter = std::string("-") + static_cast<char>(optopt);
    if (id == ':') return kiv::Error::New(letter + " needs a value");
    return kiv::Error::New("unknown option " + kiv::Quote(letter));
  }
  // The operands now stand last: "/vps/ -i" has become "kiv -i /vps/" with optind 2. The bound
  // leaves out the closing null pointer.
  for (int i = optind; i < static_cast<int>(argv.size()) - 1; ++i)
    parsed.operands.push_back(argv[i]);
  return parsed;
}

}  // namespace kiv::cli
