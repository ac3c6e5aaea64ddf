// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// What a standard output or error descriptor of the child is.
enum class Sink {
  kCapture,   // a pipe that the parent reads into ProcessResult
  kClosed,    // no descriptor at all
  kNoReader,  // a pipe whose only reading end is closed before the child starts
  kDevFull,   // /dev/full, where every write fails with ENOSPC
};

struct ProcessOptions {
  bool stdin_closed = true;  // else /dev/null
  Sink out = Sink::kCapture;
  Sink err = Sink::kCapture;
  // With Sink::kCapture: the parent closes its end of standard output once it has read this
  // many bytes, as a reader such as `head -c N` does.
  std::size_t out_limit = std::numeric_limits<std::size_t>::max();
};

// execve's argument and environment vectors, which own their texts: built before a fork, so
// that the child allocates nothing.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

// In a child before execve: every signal at its default action and none blocked, as a shell
// starts a program (the test process ignores SIGPIPE, which exec would pass on).
void ResetSignalsForExec();

// Runs `program` with exactly the environment `env`, in the folder `cwd`, and waits for it. The
// child holds no descriptors but the standard ones that `options` asks for, and starts with
// every signal at its default action and none blocked, as from a shell.
ProcessResult RunProcess(const std::string& program, const std::map<std::string, std::string>& env,
                         const std::string& cwd, const ProcessOptions& options = {});

}  // namespace kiv::testing
