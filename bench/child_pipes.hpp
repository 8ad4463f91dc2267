#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// A child process the bench talks to over two pipes: commands down, answers
// up. The server children of the server benches are started this way, so
// their memory and descriptors are measured apart from the bench's own.
namespace bench {

struct ChildPipes {
  pid_t pid = -1;
  int to_child = -1;          // commands, one a line
  FILE* from_child = nullptr;  // answers, one a line
};

/// Forks; the child runs `body(up, down)` with the writing end of the
/// answers and the reading end of the commands, and must not return.
template <class Body>
ChildPipes fork_with_pipes(Body body) {
  ChildPipes out;
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return out;
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    body(up[1], down[0]);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  out.pid = child;
  out.to_child = down[1];
  out.from_child = fdopen(up[0], "r");
  return out;
}

/// The first line the child answers, read as its port; 0 when it gave none.
inline int read_port(FILE* from_child) {
  char line[64];
  if (!from_child || !std::fgets(line, sizeof(line), from_child)) return 0;
  return std::atoi(line);
}

}  // namespace bench
