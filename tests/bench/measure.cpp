// SPDX-License-Identifier: Apache-2.0
// Runs one command and prints what it cost, measured by the kernel with microsecond resolution
// (where /usr/bin/time rounds CPU to 10 ms): wall time, user and system CPU in microseconds,
// peak resident memory in KiB, and the exit status.
//
//   measure OUTPUT_FILE COMMAND [ARG]...   (the command's standard output goes to OUTPUT_FILE)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

long Micros(const timeval& t) {
  return t.tv_sec * 1'000'000L + t.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[1]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    dup2(out, 1);
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 2;
  }
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%ld %ld %ld %ld %d\n", static_cast<long>(wall.count()), Micros(usage.ru_utime),
              Micros(usage.ru_stime), usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
