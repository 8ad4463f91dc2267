// rss_probe PROGRAM [ARG...]: runs PROGRAM and prints its peak resident
// memory in KiB (wait4's ru_maxrss), then exits with PROGRAM's status.
//
// The kernel starts a child's peak at the resident size of the process it
// was forked from (exec keeps the old image's high-water mark), so a child
// spawned straight from a large benchmark reports at least the benchmark's
// own size. This probe is linked statically and uses only the C library, so
// the floor it leaves is a few hundred KiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: rss_probe PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  // A plain fork, not vfork: the child must have a memory image of its own
  // (this small one) when it execs.
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("rss_probe: fork");
    return 2;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    std::perror("rss_probe: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
