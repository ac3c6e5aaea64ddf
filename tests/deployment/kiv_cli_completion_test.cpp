// SPDX-License-Identifier: Apache-2.0
// kiv's completions for bash, zsh and fish, run by each shell: they offer the commands, exactly
// the options of the parser's own table (with their short forms where the shell offers those),
// and the values that options take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "case_name.hpp"
#include "kiv_cli_process.hpp"
#include "temp_dir.hpp"

namespace {

using kiv::testing::KivRun;
using kiv::testing::PrintTo;

using Words = std::set<std::string>;

// Every option of `options` that is offered, as "--name", and, with `shorts`, as "-X".
Words Offered(const option* options, bool shorts) {
  Words words;
  for (const option* o = options; o->name != nullptr; ++o) {
    if (o->val == kiv::cli::kPaginateOption) continue;  // refused, never offered
    words.insert(std::string("--") + o->name);
    if (shorts && o->val < 256) words.insert(std::string("-") + static_cast<char>(o->val));
  }
  return words;
}

Words Lines(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));  // fish writes a description after a tab
    if (!line.empty()) words.insert(line);
  }
  return words;
}

// What each shell completes a command line to, the shell run as a user's would be, with the
// completion file where that shell finds it.
struct Shell {
  const char* name;
  const char* program;
  bool offers_short_options;  // for a lone "-"
  KivRun (*complete)(const std::string& line, const kiv::testing::TempDir& dir);
};

KivRun Run(const std::vector<std::string>& args, const kiv::testing::TempDir& dir) {
  return kiv::testing::RunKiv(args[0], {args.begin() + 1, args.end()},
                              {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}},
                              dir.path().string());
}

// bash as bash-completion calls the function: COMP_WORDS and COMP_CWORD of the line.
KivRun BashCompletes(const std::string& line, const kiv::testing::TempDir& dir) {
  std::string words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words += " '" + word + "'";
  if (line.ends_with(' ')) words += " ''";
  return Run({"/bin/bash", "-c",
              std::string("source '") + KIV_CLI_COMPLETION + "' && COMP_WORDS=(" + words +
                  ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _kiv && "
                  "printf '%s\\n' \"${COMPREPLY[@]}\""},
             dir);
}

// zsh's own completion system, in an interactive zsh on a pseudo-terminal (zsh/zpty) with _kiv
// in its $fpath: the line is typed with a tab, and each candidate that reaches compadd is noted.
// The line is typed once zsh's line editor shows its prompt, as a terminal in canonical mode
// would take the tab and ^U for itself; the markers are typed split ("<do""ne>"), so that the
// terminal's echo of what was typed never looks like what zsh prints.
KivRun ZshCompletes(const std::string& line, const kiv::testing::TempDir& dir) {
  const std::filesystem::path functions = dir.path() / "functions";
  std::filesystem::create_directories(functions);
  std::filesystem::copy_file(KIV_CLI_ZSH_COMPLETION, functions / "_kiv",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string script = dir.Write("capture.zsh", R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='<pro''mpt>'; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd () { builtin compadd -O __hits "$@"; print -l -- "<hi""t>"${^__hits}; builtin compadd "$@" }'
zpty -w z 'print "<rea""dy>"'
zpty -r z line '*<ready>*<prompt>*'
zpty -w -n z "$2"$'\t'
zpty -w z $'\C-u print "<do""ne>"'
zpty -r z out '*<done>*'
zpty -d z
print -r -- $out | grep -a -o '<hit>[^[:space:]]*' | sed 's/<hit>//'
)");
  return Run({"/usr/bin/timeout", "20", "/usr/bin/zsh", "-f", script, functions.string(), line},
             dir);
}

KivRun FishCompletes(const std::string& line, const kiv::testing::TempDir& dir) {
  return Run({"/usr/bin/fish", "--no-config", "-c",
              std::string("source '") + KIV_CLI_FISH_COMPLETION + "'; complete -C '" + line + "'"},
             dir);
}

const Shell kShells[] = {{"bash", "/bin/bash", false, BashCompletes},
                         {"zsh", "/usr/bin/zsh", true, ZshCompletes},
                         {"fish", "/usr/bin/fish", true, FishCompletes}};

class KivCompletionTest : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam().program)) {
      GTEST_SKIP() << GetParam().program << " is not installed (./build.sh test installs it)";
    }
  }

  Words Complete(const std::string& line) const {
    const KivRun run = GetParam().complete(line, dir_);
    EXPECT_EQ(run.status, 0) << line << ": " << run.err;
    return Lines(run.out);
  }

  kiv::testing::TempDir dir_;
};

TEST_P(KivCompletionTest, OffersExactlyTheOptionsOfTheParser) {
  EXPECT_EQ(Complete("kiv api --"), Offered(kiv::cli::kApiOptions, false));
  EXPECT_EQ(Complete("kiv config list --"), Offered(kiv::cli::kConfigOptions, false));
  EXPECT_EQ(Complete("kiv api /vps/ --no"), Words({"--no-auth"}));
  if (GetParam().offers_short_options) {
    EXPECT_EQ(Complete("kiv api -"), Offered(kiv::cli::kApiOptions, true));
  }
}

TEST_P(KivCompletionTest, OffersTheCommandsAndTheValuesOfOptions) {
  const struct {
    std::string line;
    Words words;
  } cases[] = {
      {"kiv a", {"api"}},
      {"kiv co", {"config"}},
      {"kiv config l", {"list"}},
      {"kiv config c", {"check"}},
      {"kiv api --endpoint kiv-e", {"kiv-eu"}},
      {"kiv config check --endpoint pel", {"pelkon-ca", "pelkon-eu"}},
      {"kiv api -X P", {"PATCH", "POST", "PUT"}},
      {"kiv api /vps/ --method D", {"DELETE"}},
      {"kiv api --retry ", {"0", "1", "2", "3", "5", "10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Complete(c.line), c.words) << c.line;
}

INSTANTIATE_TEST_SUITE_P(Shells, KivCompletionTest, ::testing::ValuesIn(kShells),
                         kiv::testing::ByCaseName());

}  // namespace
