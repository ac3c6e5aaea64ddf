// SPDX-License-Identifier: Apache-2.0
// A program run with its standard output on a pseudo-terminal, as a user sees it: the bytes that
// reach the terminal (raw mode, so that none is translated), its standard error, and its peak
// memory as the kernel counts it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace kiv::testing {

struct TerminalRun {
  int status = -1;                 // the exit status; -1 when a signal ended it
  std::string terminal;            // what reached the terminal, at most `keep` bytes of it
  std::size_t terminal_bytes = 0;  // all of it
  std::string err;
  long peak_rss_kib = 0;  // the program's peak resident memory
};

inline TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& cwd, std::size_t keep = 1 << 20) {
  TerminalRun run;
  TempDir files;
  const std::string err = files.File("stderr");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  // Opened before the fork, so that the terminal never lacks a program's side until the end.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close(master);
    return run;
  }
  const ExecVectors vectors(program, args, env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    termios mode{};
    if (slave < 0 || in < 0 || e < 0 || tcgetattr(slave, &mode) != 0) _exit(125);
    cfmakeraw(&mode);
    if (tcsetattr(slave, TCSANOW, &mode) != 0 || dup2(in, 0) != 0 || dup2(slave, 1) != 1 ||
        dup2(e, 2) != 2) {
      _exit(125);
    }
    close_range(3, ~0u, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  close(slave);
  // The terminal is read to its end (EIO once the program's side has closed).
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.terminal_bytes += static_cast<std::size_t>(n);
    if (run.terminal.size() < keep) {
      run.terminal.append(buffer,
                          std::min(static_cast<std::size_t>(n), keep - run.terminal.size()));
    }
  }
  close(master);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.peak_rss_kib = usage.ru_maxrss;
  }
  run.err = ReadFile(err);
  return run;
}

}  // namespace kiv::testing
