// SPDX-License-Identifier: Apache-2.0
// The built kiv run as a shell runs it: arguments, exactly the environment given, a working
// folder, standard input from a text, and its outputs kept in files so that a test may signal
// it while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace kiv::testing {

struct KivRun {
  int status = -1;  // the exit status; -1 when a signal ended it or it did not end in time
  std::string out;
  std::string err;
};

class KivProcess {
 public:
  // Starts `program` with `args`, exactly `env`, in `cwd`, with `input` on standard input.
  KivProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd,
             const std::string& input = {}) {
    const std::string in = files_.Write("stdin", input);
    const std::string out = files_.File("stdout");
    const std::string err = files_.File("stderr");
    const ExecVectors vectors(program, args, env);
    pid_ = fork();
    if (pid_ == 0) {
      const int i = open(in.c_str(), O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0 || dup2(i, 0) != 0 || dup2(o, 1) != 1 || dup2(e, 2) != 2) {
        _exit(125);
      }
      close_range(3, ~0u, 0);
      ResetSignalsForExec();
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(program.c_str(), vectors.argv(), vectors.envp());
      _exit(127);
    }
  }
  ~KivProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  KivProcess(const KivProcess&) = delete;
  KivProcess& operator=(const KivProcess&) = delete;

  void Signal(int signal) const { kill(pid_, signal); }

  // Waits for the end, at most `limit`; the outcome, with status -1 when it did not end in time.
  KivRun Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    KivRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.out = ReadFile(files_.path() / "stdout");
    run.err = ReadFile(files_.path() / "stderr");
    return run;
  }

 private:
  TempDir files_;
  pid_t pid_ = -1;
};

// Runs kiv to its end.
inline KivRun RunKiv(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     const std::string& input = {}) {
  return KivProcess(program, args, env, cwd, input).Wait();
}

}  // namespace kiv::testing
