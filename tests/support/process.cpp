// SPDX-License-Identifier: Apache-2.0
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kiv::testing {
namespace {

// A pipe's two ends, closed when it goes.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Both ends vanish at execve by themselves. The copies that dup2 makes on descriptors 1 and 2
    // do not inherit the flag, so those stay open in the program.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// In the child: makes `target` what `sink` says. Only async-signal-safe calls.
bool Attach(int target, Sink sink, const Pipe& pipe) {
  // kCapture and kNoReader need the same work here, since the reading end was already closed
  // before the fork for kNoReader. kClosed leaves the descriptor alone, because RunProcess closes
  // it after both sinks are attached.
  switch (sink) {
    case Sink::kCapture:
    case Sink::kNoReader:
      return dup2(pipe.write, target) == target;
    case Sink::kDevFull: {
      const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      return fd >= 0 && dup2(fd, target) == target;
    }
    case Sink::kClosed:
      return true;
  }
  return false;
}

}  // namespace

ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  argv_text_.push_back(program);
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) env_text_.push_back(k + "=" + v);
  // Pointers are taken only once the texts are complete: growing the vector could move the strings
  // and leave earlier pointers dangling. The null entry that execve needs as terminator goes last.
  for (auto& a : argv_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ResetSignalsForExec() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // The result is ignored because SIGKILL and SIGSTOP refuse a new action, which is no loss as
  // theirs is always the default.
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

ProcessResult RunProcess(const std::string& program, const std::map<std::string, std::string>& env,
                         const std::string& cwd, const ProcessOptions& options) {
  Pipe out_pipe, err_pipe;
  // No reader at all from the start, so that the child's first write meets EPIPE for certain.
  if (options.out == Sink::kNoReader) out_pipe.CloseRead();
  if (options.err == Sink::kNoReader) err_pipe.CloseRead();
  const ExecVectors vectors(program, {}, env);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The standard descriptors are made first, each from a descriptor above 2; only then are
    // the ones asked for closed, and with them everything the test process holds.
    if (!Attach(1, options.out, out_pipe) || !Attach(2, options.err, err_pipe)) _exit(125);
    if (options.stdin_closed) {
      close(0);
    } else {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, 0) != 0) _exit(125);
    }
    if (options.out == Sink::kClosed) close(1);
    if (options.err == Sink::kClosed) close(2);
    close_range(3, ~0u, 0);
    ResetSignalsForExec();
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  // The parent's copies of the writing ends must go, or the reads below would never see end of
  // file once the child has exited.
  out_pipe.CloseWrite();
  err_pipe.CloseWrite();
  ProcessResult result;
  // poll skips negative descriptors, so a sink that is not captured takes no part; with neither
  // captured the loop is passed over.
  pollfd fds[2] = {{options.out == Sink::kCapture ? out_pipe.read : -1, POLLIN, 0},
                   {options.err == Sink::kCapture ? err_pipe.read : -1, POLLIN, 0}};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& text = i == 0 ? result.out : result.err;
      std::size_t room = sizeof buffer;
      // The subtraction cannot wrap, since reading stops once the limit is reached. With a limit
      // of 5000, a full first read takes 4096 bytes, the next at most 904, and then the end is
      // closed.
      if (i == 0) room = std::min(room, options.out_limit - result.out.size());
      const ssize_t n = room == 0 ? 0 : read(fds[i].fd, buffer, room);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0 || (i == 0 && result.out.size() >= options.out_limit)) {
        (i == 0 ? out_pipe : err_pipe).CloseRead();
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 125, 126 and 127 can also come from the child's own setup: descriptors, chdir and execve, in
  // that order.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace kiv::testing
