// Runs a command with its standard output on a pipe, started the way the
// service starts the agent (posix_spawn, standard input and error on
// /dev/null), reads the pipe to its end and times it. This is the "straight"
// side of the benchmarks, free of the client runtime's own spawn cost.
//
//   agent_pipe REPS COMMAND [ARGS...]
//
// One line per repetition: milliseconds from the spawn to the first line
// end, milliseconds to the end of the output, number of non-blank lines and
// the exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPS COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const int reps = std::atoi(argv[1]);
  char** cmd = argv + 2;
  static char buf[64 * 1024];
  for (int r = 0; r < reps; ++r) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      return 1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    pid_t pid;
    int err = posix_spawn(&pid, cmd[0], &fa, nullptr, cmd, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (err != 0) {
      std::fprintf(stderr, "posix_spawn %s: error %d\n", cmd[0], err);
      return 1;
    }
    double first = -1;
    long lines = 0;
    bool content = false;  // the current line holds a non-blank byte
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n') {
          if (first < 0) first = ms();
          if (content) ++lines;
          content = false;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          content = true;
        }
      }
    }
    if (content) ++lines;
    const double total = ms();
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("%.3f %.3f %ld %d\n", first, total, lines,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  }
  return 0;
}
