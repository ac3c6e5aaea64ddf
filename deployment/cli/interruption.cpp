// SPDX-License-Identifier: Apache-2.0
#include "interruption.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "output.hpp"

namespace kiv::cli {
namespace {

// The write end of the signal pipe, for the handler.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_previous {};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

// Waits until `fd` is readable or `timeout_ms` passed (-1: no limit); true when readable.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

Interruption::Interruption() {
  if (pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    return;  // Ctrl-C then ends the process as it would any other
  }
  g_signal_fd.store(signal_pipe_[1]);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous);
  watcher_ = std::thread([this] { Watch(); });
}

Interruption::~Interruption() {
  if (watcher_.joinable()) {
    programs::WriteAll(stop_pipe_[1], "x");
    watcher_.join();
    sigaction(SIGINT, &g_previous, nullptr);
    g_signal_fd.store(-1);
  }
  for (int fd : {signal_pipe_[0], signal_pipe_[1], stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Interruption::Watch() {
  pollfd fds[2] = {{.fd = signal_pipe_[0], .events = POLLIN, .revents = 0},
                   {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  interrupted_.store(true);
  handle_.second();
  if (WaitReadable(stop_pipe_[0], static_cast<int>(kGrace.count()))) return;
  // Stuck in work that no context reaches: end here, as promptly as a cancelled call would.
  programs::WriteAll(STDERR_FILENO, "kiv: interrupted during work that cannot be cancelled\n");
  _exit(130);
}

}  // namespace kiv::cli
