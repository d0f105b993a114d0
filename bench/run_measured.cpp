// Runs one command with its standard input, output and error on /dev/null and prints, on one
// line, its wall time in seconds, its peak resident set in KiB, its exit status (128 plus the
// signal number when a signal ended it) and its page faults (minor and major together).
//
//   run_measured PROGRAM [ARGUMENT...]
//
// A small launcher of its own, because the peak resident set that the system reports for a
// child includes the memory of the process it was forked from: launched from a large process
// (an interpreter), every command would seem to need that much.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_measured PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    std::perror("/dev/null");
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d %ld\n", seconds, usage.ru_maxrss, code,
              usage.ru_minflt + usage.ru_majflt);
  return 0;
}
